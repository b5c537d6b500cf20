#include "app/test_hooks.h"

#include "core/crash_log.h"
#include "core/threads.h"

#include <QCoreApplication>
#include <QFile>
#include <QTimer>

#include <stdexcept>

#ifndef VESK_TEST_HOOKS
#define VESK_TEST_HOOKS 0
#endif

namespace vesk::app::test_hooks {
namespace {

[[maybe_unused]] void append_line(const QString& file, const QString& line) {
  QFile f(file);
  if (f.open(QIODevice::WriteOnly | QIODevice::Append)) f.write((line + '\n').toUtf8());
}

}  // namespace

std::optional<MessageBox> message_box() {
  if constexpr (VESK_TEST_HOOKS) {
    const QString file = qEnvironmentVariable("VESK_TEST_MESSAGE_BOX");
    if (!file.isEmpty()) {
      return MessageBox([file](const QString& title, const QString& text) {
        append_line(file, title);
        append_line(file, text);
      });
    }
  }
  return std::nullopt;
}

void arm_fault_probe([[maybe_unused]] QCoreApplication* app) {
  if constexpr (VESK_TEST_HOOKS) {
    const QString file = qEnvironmentVariable("VESK_TEST_FAULTS");
    if (file.isEmpty()) return;
    crash_log::add_listener([file](const crash_log::Stack& stack) {
      append_line(file, QStringLiteral("heard %1 frames").arg(stack.size()));
    });
    auto* probe = new QObject(app);
    QTimer::singleShot(0, probe, [] { throw std::runtime_error("fault in a slot"); });
    QTimer::singleShot(10, probe, [] {
      std::thread worker = spawn_thread(QStringLiteral("Vesk fault probe"),
                                        [] { throw std::runtime_error("fault in a thread"); });
      worker.join();
    });
    QTimer::singleShot(20, probe, [file] { append_line(file, QStringLiteral("alive")); });
  }
}

}  // namespace vesk::app::test_hooks
