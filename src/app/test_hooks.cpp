#include "app/test_hooks.h"

#include "app/controller.h"
#include "core/crash_log.h"
#include "core/threads.h"

#include <QCoreApplication>
#include "service/http.h"
#include "speech/live_socket.h"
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

bool test_build() { return VESK_TEST_HOOKS != 0; }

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

void apply_endpoints([[maybe_unused]] ControllerOptions& options) {
  if constexpr (VESK_TEST_HOOKS) {
    const QString ca_file = qEnvironmentVariable("VESK_TEST_CA_FILE");
    std::string ca_pem;
    if (!ca_file.isEmpty()) {
      QFile f(ca_file);
      if (f.open(QIODevice::ReadOnly)) ca_pem = f.readAll().toStdString();
    }
    const QString backend = qEnvironmentVariable("VESK_TEST_BACKEND_URL");
    if (!backend.isEmpty()) {
      options.backend_url = backend;
      if (!ca_file.isEmpty()) {
        service::http::ClientOptions client;
        client.ca_bundle = ca_file.toStdString();
        options.http_client = std::make_shared<service::http::Client>(client);
        options.transport = service::transport_over(options.http_client);
      }
    }
    const QString live = qEnvironmentVariable("VESK_TEST_LIVE_ORIGIN");
    if (!live.isEmpty()) {
      speech::LiveEndpoint endpoint{live.toStdString() + speech::LIVE_PATH, ca_pem};
      options.connector = [endpoint](const QString& token) { return speech::connect_live(endpoint, token); };
    }
  }
}

void arm_ready_file([[maybe_unused]] QCoreApplication* app) {
  if constexpr (VESK_TEST_HOOKS) {
    const QString file = qEnvironmentVariable("VESK_TEST_READY_FILE");
    if (file.isEmpty()) return;
    QTimer::singleShot(0, app, [file] { append_line(file, QStringLiteral("ready")); });
  }
}

}  // namespace vesk::app::test_hooks
