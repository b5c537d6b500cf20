#pragma once
// The window watch: every surface of the program is frameless, so a top-level window shown with the
// system's frame is a defect. The watch logs such a window's class, name, title, size, parent and the
// code that showed it, at most REPORT_LIMIT times per run, and never its contents.

#include <QObject>

class QApplication;
class QWidget;

namespace vesk::app::window_watch {

inline constexpr int REPORT_LIMIT = 5;

// False for a frameless window and for popups, tool tips and splash screens; true otherwise.
bool decorated(const QWidget* widget);

class WindowWatch : public QObject {
  Q_OBJECT
 public:
  explicit WindowWatch(QObject* parent = nullptr);
  bool eventFilter(QObject* watched, QEvent* event) override;

  int reports = 0;  // windows reported so far

 private:
  void report(QWidget* widget);
};

// Builds the watch, installs it on the whole application (which keeps it alive) and answers it.
WindowWatch* install(QApplication* app);

}  // namespace vesk::app::window_watch
