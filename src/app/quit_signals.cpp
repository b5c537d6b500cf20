/*
 * Turns SIGINT and SIGTERM into a normal quit of the event loop. The handler writes into one end
 * of a socket pair; the notifier on the other end drains it and calls quit(). Both sides share
 * file-level descriptors, so one instance may live at a time.
 */
#include "app/quit_signals.h"

#include <QCoreApplication>
#include <QSocketNotifier>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vesk::app {
namespace {

int g_fds[2] = {-1, -1};
struct sigaction g_previous_int {};
struct sigaction g_previous_term {};

void on_signal(int) {
  // write() may change errno, which the interrupted code may be about to read.
  const int saved = errno;
  const char byte = 1;
  [[maybe_unused]] const ssize_t written = ::write(g_fds[0], &byte, 1);
  errno = saved;
}

}  // namespace

QuitSignals::QuitSignals(QCoreApplication* app) : QObject(app) {
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, g_fds) != 0) return;
  ::fcntl(g_fds[0], F_SETFL, O_NONBLOCK);
  ::fcntl(g_fds[1], F_SETFL, O_NONBLOCK);
  notifier_ = new QSocketNotifier(g_fds[1], QSocketNotifier::Read, this);
  connect(notifier_, &QSocketNotifier::activated, this, [app] {
    char buffer[16];
    while (::read(g_fds[1], buffer, sizeof buffer) > 0) {
    }
    app->quit();
  });
  struct sigaction action {};
  action.sa_handler = on_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &action, &g_previous_int);
  ::sigaction(SIGTERM, &action, &g_previous_term);
}

QuitSignals::~QuitSignals() {
  // Null means the socket pair failed, so no handler was installed.
  if (notifier_ == nullptr) return;
  ::sigaction(SIGINT, &g_previous_int, nullptr);
  ::sigaction(SIGTERM, &g_previous_term, nullptr);
  delete notifier_;
  notifier_ = nullptr;
  ::close(g_fds[0]);
  ::close(g_fds[1]);
  g_fds[0] = g_fds[1] = -1;
}

}  // namespace vesk::app
