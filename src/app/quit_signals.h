#pragma once
// SIGINT and SIGTERM end the event loop cleanly (exit code 0), so everything held until the loop
// returns (the instance lock above all) is released as on any quit. A signal that arrives before the
// loop runs ends it as soon as it starts. The handlers only write a byte to a socket; the quit itself
// happens on the UI thread.

#include <QObject>

class QCoreApplication;
class QSocketNotifier;

namespace vesk::app {

class QuitSignals : public QObject {
  Q_OBJECT
 public:
  explicit QuitSignals(QCoreApplication* app);
  ~QuitSignals() override;  // the previous handlers are restored

 private:
  QSocketNotifier* notifier_ = nullptr;
};

}  // namespace vesk::app
