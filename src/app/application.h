#pragma once
// The toolkit application of the program. Every event, timer and queued slot is delivered through
// `notify`, so a failure escaping any of them stops here and goes to the crash log's process handler;
// the event loop goes on.

#include <QApplication>

namespace vesk::app {

class Application : public QApplication {
  Q_OBJECT
 public:
  Application(int& argc, char** argv);
  bool notify(QObject* receiver, QEvent* event) override;
};

}  // namespace vesk::app
