/*
 * Sets the identity on two levels: the process id through the shell, and the window's properties
 * through its property store. WindowIdentity drives the second, calling configure_window with the
 * window's current handle whenever its native surface appears or is about to go. A failure while
 * writing the properties ends in the log and does not escape into Qt's event delivery.
 */
#include "app/taskbar.h"

#include "app/app.h"
#include "core/crash_log.h"
#include "core/log.h"
#include "platform/os/installed.h"
#include "platform/os/registry.h"

#include <QGuiApplication>
#include <QPlatformSurfaceEvent>
#include <QWidget>
#include <QWindow>

#include <optional>

namespace vesk::app::taskbar {
namespace {

// Turns a failed result into an exception, so a run of shell calls stops at the first failure and
// ends in one handler.
void check(os::HResult hr) {
  if (!os::succeeded(hr)) throw os::SystemError(hr);
}

// The native handle of a widget's surface while it exists; 0 otherwise. Never creates one.
std::uintptr_t surface_handle(QWidget* window) {
  // QWindow::winId would create a missing platform window, so both levels are checked before it is
  // called.
  QWindow* handle = window->windowHandle();
  if (handle == nullptr || handle->handle() == nullptr) return 0;
  return static_cast<std::uintptr_t>(handle->winId());
}

}  // namespace

QString relaunch_command(const QString& executable) { return '"' + executable + '"'; }

QString relaunch_icon() { return asset_path(QStringLiteral("vesk.ico")) + QStringLiteral(",0"); }

void configure_process() {
  if (std::shared_ptr<os::Shell> shell = os::get<os::Shell>()) shell->set_process_app_id(QString::fromUtf8(APP_ID));
}

void configure_window(std::uintptr_t window, bool clear) {
  configure_window(window, clear, QGuiApplication::platformName(), nullptr);
}

void configure_window(std::uintptr_t window, bool clear, const QString& platform_name, os::Shell* shell) {
  if (platform_name != QLatin1String("windows")) return;
  try {
    std::shared_ptr<os::Shell> holder;
    if (shell == nullptr) {
      holder = os::get<os::Shell>();
      shell = holder.get();
    }
    // A missing shell is raised like a failed call, so it is logged in the same place.
    if (shell == nullptr) throw os::SystemError(os::hresult::FAIL);
    std::shared_ptr<os::ShellPropertyStore> store;
    check(shell->window_property_store(window, &store));
    // An empty optional stands for clearing, which lets setting and clearing share the same four
    // writes and the commit.
    const auto value = [clear](const QString& text) { return clear ? std::nullopt : std::optional<QString>(text); };
    check(store->set_value(os::ShellProperty::RelaunchCommand, value(relaunch_command())));
    check(store->set_value(os::ShellProperty::RelaunchDisplayNameResource, value(QString::fromUtf8(DISPLAY_NAME))));
    check(store->set_value(os::ShellProperty::RelaunchIconResource, value(relaunch_icon())));
    check(store->set_value(os::ShellProperty::AppUserModelId, value(QString::fromUtf8(APP_ID))));
    // Reached only when all four writes succeeded.
    check(store->commit());
  } catch (...) {
    log::warning(QStringLiteral("Could not set Vesk taskbar identity\n") + crash_log::describe(std::current_exception()));
  }
}

WindowIdentity::WindowIdentity(QWidget* window, QString platform_name, std::shared_ptr<os::Shell> shell)
    : QObject(window), window_(window), platform_name_(std::move(platform_name)), shell_(std::move(shell)) {
  window_->winId();  // the native window exists from here on
  window_->installEventFilter(this);
  // The filter went in after the surface was created, so it saw no creation event for it; this
  // call does that first setup.
  configure(false);
}

// The clearing has to happen on the about-to-be-destroyed event, while the handle still exists;
// the other kind of surface event, creation, sets the values again. Returning false lets the
// window handle the event as usual.
bool WindowIdentity::eventFilter(QObject* watched, QEvent* event) {
  if (watched == window_ && event->type() == QEvent::PlatformSurface) {
    const auto kind = static_cast<QPlatformSurfaceEvent*>(event)->surfaceEventType();
    configure(kind == QPlatformSurfaceEvent::SurfaceAboutToBeDestroyed);
  }
  return false;
}

void WindowIdentity::configure(bool clear) {
  // Looked up on each call when no name was given.
  const QString platform = platform_name_.isEmpty() ? QGuiApplication::platformName() : platform_name_;
  configure_window(surface_handle(window_), clear, platform, shell_.get());
}

}  // namespace vesk::app::taskbar
