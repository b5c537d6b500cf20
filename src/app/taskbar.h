#pragma once
// The program's identity for the taskbar and the shell: the process's explicit app user model id, and
// relaunch properties on the main window so that pinning it and the taskbar's menu start the program
// correctly whatever the working folder.

#include "app/app.h"
#include "platform/os/shell.h"

#include <QObject>
#include <QString>

#include <cstdint>
#include <memory>

class QWidget;

namespace vesk::app::taskbar {

inline constexpr const char* APP_ID = "Vesk.Desktop";
inline constexpr const char* DISPLAY_NAME = "Vesk";

// The executable's full path (the running one by default) in double quotes, with no arguments:
// options given to this run are never persisted.
QString relaunch_command(const QString& executable = executable_path());
// The path of "vesk.ico" in the assets folder, a comma and icon index 0.
QString relaunch_icon();

// Sets the process's explicit app id. Runs before the program creates any window or dialog.
void configure_process();

// Sets the window's four relaunch properties, in this order: relaunch command, display name, icon,
// app id (or, when clearing, each to an empty value). Does nothing unless the Qt platform is
// "windows". Any failure is logged with its stack as "Could not set Vesk taskbar identity" and goes
// no further.
void configure_window(std::uintptr_t window, bool clear = false);
// The same with the platform name and the shell given (tests; the shell defaults to the installed one).
void configure_window(std::uintptr_t window, bool clear, const QString& platform_name, os::Shell* shell);

// A top-level window's taskbar identity: the window's child and event filter. It configures the window
// at once (creating its native window), clears the properties just before the native surface is
// destroyed and sets them again when one is created.
class WindowIdentity : public QObject {
  Q_OBJECT
 public:
  // An empty platform name means the running Qt platform; a null shell the installed one.
  explicit WindowIdentity(QWidget* window, QString platform_name = {}, std::shared_ptr<os::Shell> shell = {});
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void configure(bool clear);

  QWidget* window_;
  QString platform_name_;
  std::shared_ptr<os::Shell> shell_;
};

}  // namespace vesk::app::taskbar
