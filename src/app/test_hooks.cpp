/*
 * Reads the VESK_TEST_ environment variables and, when VESK_TEST_HOOKS is on, swaps parts of the
 * program for ones a test can observe, or schedules short reports into a text file. One function
 * rewrites the controller's options in place, two hand back a replacement or an empty value, and
 * the arming functions post timers that fire after the event loop starts. They read their variable
 * at the call, so it has to be set before that. With the macro at 0 the callers get empty values
 * and nothing is armed.
 */
#include "app/test_hooks.h"

#include "app/controller.h"
#include "core/crash_log.h"
#include "core/threads.h"

#include <QCoreApplication>
#include "service/http.h"
#include "surfaces/branding.h"
#include "surfaces/visuals.h"
#include "text/meaning_words.h"
#include "service/polish_exchange.h"
#include "text/translation.h"
#include "speech/live_socket.h"
#include <QFile>
#include <QImage>
#include <QTimer>

#include <stdexcept>

#ifndef VESK_TEST_HOOKS
#define VESK_TEST_HOOKS 0
#endif

namespace vesk::app::test_hooks {
namespace {

// The HTTP client trusting VESK_TEST_CA_FILE, made once; null when the variable is not set.
[[maybe_unused]] std::shared_ptr<service::http::Client> test_ca_client() {
  const QString ca_file = qEnvironmentVariable("VESK_TEST_CA_FILE");
  if (ca_file.isEmpty()) return nullptr;
  // The static is initialised by the first call that gets this far, so the captured reference to
  // the local ca_file is used just then. Naming another file later does not change the client.
  static const std::shared_ptr<service::http::Client> client = [&ca_file] {
    service::http::ClientOptions options;
    options.ca_bundle = ca_file.toStdString();
    return std::make_shared<service::http::Client>(options);
  }();
  return client;
}

// Opens and closes the file for each line, so a test that polls it sees the line once the call
// returns. A file that cannot be opened loses the line silently.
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
    // As a child of the application and the context of the timers, the probe takes pending
    // callbacks with it when the application goes.
    auto* probe = new QObject(app);
    QTimer::singleShot(0, probe, [] { throw std::runtime_error("fault in a slot"); });
    // The delays of 0, 10 and 20 ms order the slot fault, the thread fault and the "alive" line.
    // Joining here blocks the event loop, so "alive" cannot be written before the worker has
    // ended.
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
    // The Live endpoint takes the certificates as text while the HTTP clients take the file's
    // path, hence the extra read. The text stays empty when the file cannot be opened.
    std::string ca_pem;
    if (!ca_file.isEmpty()) {
      QFile f(ca_file);
      if (f.open(QIODevice::ReadOnly)) ca_pem = f.readAll().toStdString();
    }
    const QString backend = qEnvironmentVariable("VESK_TEST_BACKEND_URL");
    if (!backend.isEmpty()) options.backend_url = backend;
    if (const std::shared_ptr<service::http::Client> client = test_ca_client()) {
      options.http_client = client;
      options.transport = service::transport_over(client);
      options.flows.translate_transport = text::translation::post_over(client);
      options.flows.polish_transport = service::polish_exchange::transport({ca_file.toStdString(), options.clock});
      options.updater_options.client = client;
    }
    const QString live = qEnvironmentVariable("VESK_TEST_LIVE_ORIGIN");
    if (!live.isEmpty()) {
      speech::LiveEndpoint endpoint{live.toStdString() + speech::LIVE_PATH, ca_pem};
      options.connector = [endpoint](const QString& token) { return speech::connect_live(endpoint, token); };
    }
  }
}

text::formatting::LayoutTransport layout_transport() {
  if constexpr (VESK_TEST_HOOKS) {
    if (const std::shared_ptr<service::http::Client> client = test_ca_client()) return text::formatting::post_over(client);
  }
  // real_text_passes replaces an empty transport with the default post.
  return {};
}

void arm_files_report([[maybe_unused]] QCoreApplication* app) {
  if constexpr (VESK_TEST_HOOKS) {
    const QString file = qEnvironmentVariable("VESK_TEST_FILES_REPORT");
    if (file.isEmpty()) return;
    QTimer::singleShot(0, app, [file] {
      surfaces::visuals::Wordmark wordmark;
      const QString logo = surfaces::branding::asset_path(QStringLiteral("vesk-logo.svg"));
      append_line(file, QStringLiteral("logo %1 %2").arg(logo, wordmark.has_logo() ? "read" : "missing"));
      QStringList sizes;
      for (const QSize& size : app_icon().availableSizes()) sizes << QString::number(size.width());
      append_line(file, QStringLiteral("icon %1 %2")
                            .arg(asset_path(QStringLiteral("vesk.ico")), sizes.isEmpty() ? "missing" : sizes.join(',')));
      QString lists = QStringLiteral("loaded");
      // A failed load is a result to report, so it is caught here and the lines and picture after
      // it still get made.
      try {
        text::meaning_words::load();
      } catch (...) {
        lists = QStringLiteral("failed");
      }
      append_line(file, QStringLiteral("meaning-words %1 %2").arg(text::meaning_words::lists_file(), lists));
      QImage picture(wordmark.size(), QImage::Format_ARGB32_Premultiplied);
      // A new QImage holds undefined pixels, so it is filled before the wordmark is drawn over it.
      picture.fill(QColor(0x23, 0x29, 0x31));
      wordmark.render(&picture);
      picture.save(file + QStringLiteral(".png"));
    });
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
