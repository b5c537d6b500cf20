/*
 * Guides a user through connecting the bundled browser extension and keeps the resulting browser
 * connection running for the rest of the program. The dialog derives the extension's ID from the
 * bundled manifest, runs the registration script on its own thread, and returns the outcome to the
 * dialog's thread through a queued signal, ending in pairing_completed with the ID. AppBrowser
 * takes an ID through paired(), stores it in the settings and opens the connection for that
 * extension's origin. Every state change it hears from the connection refreshes a mutex-guarded
 * copy of the adapter, which other threads read through published(), and then the dialog's status
 * line.
 */
#include "assistant/ui/browser_setup.h"

#include "core/log.h"
#include "core/program_files.h"
#include "core/threads.h"
#include "platform/os/hidden_process.h"
#include "records/storage.h"
#include "surfaces/plain_label.h"
#include "surfaces/theme.h"

#include <QClipboard>
#include <QCryptographicHash>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QScrollArea>
#include <QVBoxLayout>

#include <nlohmann/json.hpp>

namespace vesk::assistant {

namespace {

namespace theme = surfaces::theme;

const QString ORIGIN_PREFIX = QStringLiteral("chrome-extension://");
// KEY_LIMIT counts characters of the manifest's base64 text, before decoding; MANIFEST_LIMIT
// counts bytes of the whole file, and a file of exactly 1048576 bytes still passes.
constexpr int KEY_LIMIT = 8192;
constexpr qint64 MANIFEST_LIMIT = 1048576;

QString dialog_style() {
  // The arg() call binds to the literal before the addition, so percent signs in the shared style
  // are left alone. One call fills both "%1" places with the same background.
  return theme::APP_STYLE + QLatin1Char('\n') +
         QStringLiteral("QDialog#browserSetup { background: %1; }\n"
                        "QScrollArea#browserSetupScroll, QWidget#browserSetupPage { background: %1; border: none; }\n"
                        "QLabel#browserHeading { font-size: 19px; font-weight: 600; }")
             .arg(theme::WINDOW_BG);
}

QLabel* heading(const QString& text, QWidget* parent) {
  QLabel* label = surfaces::plain_label(text, parent);
  label->setWordWrap(true);
  label->setObjectName(QStringLiteral("browserHeading"));  // 19 px at weight 600 (the dialog's style)
  return label;
}

QLabel* wrapped(const QString& text, QWidget* parent) {
  QLabel* label = surfaces::plain_label(text, parent);
  label->setWordWrap(true);
  return label;
}

// Base64 as written by the browser tools: only the alphabet, a length in whole groups of four, and
// "=" only as the one or two characters that fill the last group.
std::optional<QByteArray> strict_base64(const QByteArray& text) {
  if (text.isEmpty() || text.size() % 4 != 0) return std::nullopt;
  // Counts at most two trailing "=" signs. Any further "=" stays in the part checked below and
  // fails as a non-letter: "====" gives a fill of 2 and is refused at its first character.
  qsizetype fill = 0;
  while (fill < 2 && text.size() > fill && text[text.size() - 1 - fill] == '=') ++fill;
  for (qsizetype i = 0; i < text.size() - fill; ++i) {
    const char c = text[i];
    const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
                        c == '/';
    if (!letter) return std::nullopt;
  }
  // Two spellings can carry the same bytes: "QUI=" and "QUJ=" both hold "AB", the second with a
  // stray bit set. Only "QUI=" gets through, because encoding "AB" again yields that spelling.
  const auto decoded = QByteArray::fromBase64Encoding(text, QByteArray::AbortOnBase64DecodingErrors);
  if (!decoded) return std::nullopt;
  // The fill must be exactly what the data needs: re-encoding gives back the same text.
  if (decoded.decoded.toBase64() != text) return std::nullopt;
  return decoded.decoded;
}

}  // namespace

// Accepts exactly 32 characters from a to p, one for each of the sixteen hex digit values.
// Capitals, digits and surrounding blanks fail, so typed text has to be trimmed first.
bool valid_extension_id(const QString& id) {
  if (id.size() != 32) return false;
  for (const QChar c : id)
    if (c < QChar('a') || c > QChar('p')) return false;
  return true;
}

// Computes the ID a Chromium browser gives an unpacked extension whose manifest carries a "key".
// Any failure, from a missing file to a malformed key, gives an empty string, which the dialog
// takes as the cue to show the ID field.
QString bundled_extension_id(const QString& root) {
  try {
    QFile file(QDir(root).filePath(QStringLiteral("browser-extension/manifest.json")));
    if (!file.open(QIODevice::ReadOnly) || file.size() > MANIFEST_LIMIT) return {};
    // Asks for one byte over the limit, so a file that grew after the size check is noticed
    // instead of being silently cut.
    const QByteArray bytes = file.read(MANIFEST_LIMIT + 1);
    if (bytes.size() > MANIFEST_LIMIT) return {};
    const nlohmann::json manifest = nlohmann::json::parse(bytes.begin(), bytes.end());
    if (!manifest.is_object()) return {};
    auto key = manifest.find("key");
    if (key == manifest.end() || !key->is_string()) return {};
    const QString text = QString::fromStdString(key->get<std::string>());
    if (text.isEmpty() || text.size() > KEY_LIMIT) return {};
    const std::optional<QByteArray> public_key = strict_base64(text.toUtf8());
    if (!public_key || public_key->isEmpty()) return {};
    // The first 32 hex digits are the first 16 bytes of the hash. Each digit becomes a letter
    // counted from a, so a hash starting "0a3f" gives an ID starting "akdp".
    const QByteArray hex = QCryptographicHash::hash(*public_key, QCryptographicHash::Sha256).toHex().left(32);
    QString id;
    for (const char digit : hex) id.append(QChar('a' + QByteArray(1, digit).toInt(nullptr, 16)));
    return id;
  } catch (...) {
    // The JSON parser throws on malformed text; that ends here as "no ID" too, so the dialog's
    // constructor can call this without a guard.
    return {};
  }
}

QString browser_status_line(const QString& state) {
  static const QHash<QString, QString> lines = {
      {QStringLiteral("waiting"),
       QStringLiteral("Open a website and click the Vesk extension. Keep the browser in front while it connects.")},
      {QStringLiteral("verifying"), QStringLiteral("Checking the connected browser window...")},
      {QStringLiteral("connected"), QStringLiteral("Connected. Vesk verified the browser window.")},
      {QStringLiteral("disconnected"), QStringLiteral("Browser disconnected. Reopen browser setup to reconnect.")},
      {QStringLiteral("verification_failed"),
       QStringLiteral("Could not verify the tab. Reopen setup, then click the extension with your browser in front.")},
      {QStringLiteral("unavailable"),
       QStringLiteral("Browser connection is unavailable. Another Vesk connection may already be running.")},
      {QStringLiteral("signed_out"), QStringLiteral("Sign in to Vesk before connecting your browser.")},
      {QStringLiteral("unpaired"), QStringLiteral("Install and pair the helper to connect a tab.")},
      {QStringLiteral("off"), QStringLiteral("Browser connection is off.")},
  };
  // A state without an entry is shown as its own raw name instead of leaving the line blank.
  return lines.value(state, state);
}

// ---------------------------------------------------------------- the dialog

BrowserSetupDialog::BrowserSetupDialog(QWidget* parent, Options options)
    : window::BrowserSetupDialog(parent),
      root_(options.root.isEmpty() ? program_files::asset_base() : options.root),
      connection_check_(std::move(options.connection_check)),
      copy_text_(std::move(options.copy_text)),
      open_folder_(std::move(options.open_folder)),
      pairing_seconds_(options.pairing_seconds) {
  // An empty option falls back to the desktop's clipboard, and below to the desktop's URL opener,
  // so later code can call both functions without testing them.
  if (!copy_text_) copy_text_ = [](const QString& text) {
    if (QClipboard* clipboard = QGuiApplication::clipboard()) clipboard->setText(text);
  };
  if (!open_folder_) open_folder_ = [](const QUrl& url) { return QDesktopServices::openUrl(url); };
  setObjectName(QStringLiteral("browserSetup"));
  setModal(false);
  setWindowTitle(QStringLiteral("Vesk — Browser connection"));
  setStyleSheet(dialog_style());
  resize(SETUP_SIZE, SETUP_SIZE);

  // The page scrolls when a larger font makes it taller than the window.
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  auto* scroll = new QScrollArea(this);
  scroll->setObjectName(QStringLiteral("browserSetupScroll"));
  scroll->setFrameShape(QFrame::NoFrame);
  // The page follows the viewport's width, which makes the wrapped labels break their lines; with
  // the horizontal bar off, only vertical scrolling remains.
  scroll->setWidgetResizable(true);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  outer->addWidget(scroll);
  content = new QWidget(scroll);
  content->setObjectName(QStringLiteral("browserSetupPage"));
  scroll->setWidget(content);
  auto* layout = new QVBoxLayout(content);
  layout->setContentsMargins(28, 24, 28, 24);
  layout->setSpacing(12);

  layout->addWidget(heading(QStringLiteral("Browser connection"), this));
  layout->addWidget(wrapped(QStringLiteral("The helper lets Vesk read pages, use buttons and fields, and verify results. "
                                           "You choose the tab to connect. Install the helper once, then enable the "
                                           "connection."),
                            this));
  browser = new QComboBox(this);
  browser->addItem(QStringLiteral("Google Chrome"), QStringLiteral("chrome://extensions"));
  browser->addItem(QStringLiteral("Microsoft Edge"), QStringLiteral("edge://extensions"));
  browser->setAccessibleName(QStringLiteral("Browser to connect"));
  layout->addWidget(browser);

  layout->addWidget(heading(QStringLiteral("1. Install the helper"), this));
  layout->addWidget(wrapped(QStringLiteral("Open your browser’s extensions page, enable Developer mode, select Load "
                                           "unpacked, and choose the Vesk helper folder."),
                            this));
  copy_button = new QPushButton(QStringLiteral("Copy browser setup address"), this);
  layout->addWidget(copy_button);
  folder_button = new QPushButton(QStringLiteral("Open Vesk helper folder"), this);
  layout->addWidget(folder_button);

  layout->addWidget(heading(QStringLiteral("2. Enable the connection"), this));
  layout->addWidget(wrapped(QStringLiteral("Vesk will pair the installed helper automatically. Then open a website and "
                                           "click the Vesk extension to connect that tab."),
                            this));
  const QString derived = bundled_extension_id(root_);
  extension_id_ = new QLineEdit(derived, this);
  extension_id_->setPlaceholderText(QStringLiteral("Extension ID"));
  extension_id_->setMaxLength(32);
  extension_id_->setAccessibleName(QStringLiteral("Vesk browser extension ID"));
  layout->addWidget(extension_id_);
  advanced = new QPushButton(QStringLiteral("Advanced settings"), this);
  advanced->setCheckable(true);
  layout->addWidget(advanced);
  connect(advanced, &QPushButton::toggled, extension_id_, &QWidget::setVisible);
  advanced->setChecked(derived.isEmpty());
  // The button starts unchecked, so setChecked(false) changes nothing and emits no toggled signal.
  // Without this explicit call the ID field would stay visible when the ID was derived
  // successfully.
  extension_id_->setVisible(advanced->isChecked());
  pair_button = new QPushButton(QStringLiteral("Enable browser connection"), this);
  layout->addWidget(pair_button);
  layout->addWidget(wrapped(QStringLiteral("To use more than one website, enable navigation between websites in the "
                                           "extension’s Options."),
                            this));
  status = wrapped(QStringLiteral("Not connected. Installing or pairing alone does not connect a tab."), this);
  status->setAccessibleName(QStringLiteral("Browser connection status"));
  layout->addWidget(status);
  check_button = new QPushButton(QStringLiteral("Check connection"), this);
  layout->addWidget(check_button);
  close_button = new QPushButton(QStringLiteral("Close"), this);
  layout->addWidget(close_button);
  layout->addStretch(1);

  // Wraps a button's step so that an exception is logged and does not escape into Qt's event loop,
  // which does not support that. The step is captured by value because the returned lambda
  // outlives this call.
  const auto guarded = [this](void (BrowserSetupDialog::*step)()) {
    return [this, step] {
      try {
        (this->*step)();
      } catch (...) {
        log_failure(QStringLiteral("browser_setup"), std::current_exception());
      }
    };
  };
  connect(copy_button, &QPushButton::clicked, this, guarded(&BrowserSetupDialog::copy_address));
  connect(folder_button, &QPushButton::clicked, this, guarded(&BrowserSetupDialog::open_folder));
  connect(pair_button, &QPushButton::clicked, this, guarded(&BrowserSetupDialog::pair_helper));
  connect(check_button, &QPushButton::clicked, this, guarded(&BrowserSetupDialog::check_connection));
  // Closing only hides the dialog: a pairing in progress carries on and still reports its result.
  connect(close_button, &QPushButton::clicked, this, &QDialog::hide);
  // The signal is emitted on the pairing thread. Queuing moves on_paired() to the dialog's thread,
  // where it may touch widgets and join; called directly, the pairing thread would try to join
  // itself.
  connect(this, &BrowserSetupDialog::paired, this, &BrowserSetupDialog::on_paired, Qt::QueuedConnection);
}

// The pairing thread emits through this object, so it has to end before the object goes.
// Destroying the dialog therefore waits for a running script.
BrowserSetupDialog::~BrowserSetupDialog() { join_pairing(); }

void BrowserSetupDialog::join_pairing() {
  // Not joinable when no pairing was started or it was already joined, so repeated calls do
  // nothing.
  if (pairing_.joinable()) pairing_.join();
}

void BrowserSetupDialog::copy_address() {
  copy_text_(browser->currentData().toString());
  status->setText(QStringLiteral("Address copied. Paste it into your browser’s address bar."));
}

void BrowserSetupDialog::open_folder() {
  const QString folder = QDir(root_).filePath(QStringLiteral("browser-extension"));
  // A folder without its manifest counts as missing, since the browser could not load it as an
  // extension.
  if (!QFileInfo(QDir(folder).filePath(QStringLiteral("manifest.json"))).isFile()) {
    status->setText(QStringLiteral("The browser helper is missing from this installation."));
    return;
  }
  bool opened = false;
  try {
    opened = open_folder_(QUrl::fromLocalFile(folder));
  } catch (...) {
    opened = false;
  }
  if (!opened) status->setText(QStringLiteral("The helper folder could not be opened."));
}

void BrowserSetupDialog::pair_helper() {
  const QString id = extension_id_->text().trimmed();
  if (!valid_extension_id(id)) {
    status->setText(QStringLiteral("Paste the 32-letter ID from the Vesk extension card."));
    return;
  }
  // The script and the host come only from the installation folder.
  const QDir root(root_);
  const QString script = QDir::toNativeSeparators(root.filePath(QStringLiteral("browser-extension/register.ps1")));
  QString host = root.filePath(QStringLiteral("assets/assistant/vesk-browser-host.exe"));
  // The assets folder is tried first and the build output folder second; the check below fails if
  // neither holds the host.
  if (!QFileInfo(host).isFile()) host = root.filePath(QStringLiteral("artifacts/assistant/host-dist/vesk-browser-host.exe"));
  if (!QFileInfo(script).isFile() || !QFileInfo(host).isFile()) {
    status->setText(QStringLiteral("The browser helper installer is unavailable in this build."));
    return;
  }
  host = QDir::toNativeSeparators(host);
  // Both stay disabled until on_paired(), so a second click cannot start another run meanwhile.
  // Every return above comes before this point and leaves them usable.
  pair_button->setEnabled(false);
  extension_id_->setEnabled(false);
  // Remembered so that on_paired() announces the ID given to the script without reading the field
  // again.
  pairing_id_ = id;
  status->setText(QStringLiteral("Pairing the helper with Vesk…"));
  // The previous thread must be joined before its handle is overwritten below; normally
  // on_paired() has already done so.
  join_pairing();
  // The system's own PowerShell by its full path with an argument list: no shell, no search path,
  // no execution-policy override; its output is discarded and never shown or logged.
  const QStringList arguments = {QStringLiteral("-NoProfile"), QStringLiteral("-File"), script,
                                 QStringLiteral("-ExtensionId"), id, QStringLiteral("-HostExe"), host};
  const double seconds = pairing_seconds_;
  pairing_ = spawn_thread(QStringLiteral("Vesk browser pairing"), [this, arguments, seconds] {
    bool ok = false;
    try {
      // Without a process runner, ok stays false and the pairing is reported as failed. The thread
      // touches no widget; it works on its own copies of the arguments and the time limit.
      if (auto runner = os::hidden_processes()) ok = runner->run(runner->powershell(), arguments, seconds).succeeded();
    } catch (...) {
      ok = false;
    }
    // Reached after success, failure and exception alike; otherwise the button would remain
    // disabled.
    emit paired(ok);
  });
}

void BrowserSetupDialog::on_paired(bool ok) {
  // The wait is short, because emitting the signal is the last thing the thread does.
  join_pairing();
  pair_button->setEnabled(true);
  extension_id_->setEnabled(true);
  status->setText(ok ? QStringLiteral("Paired. Open a website and click the Vesk extension, then check the connection.")
                     : QStringLiteral("Pairing failed. Check the extension ID and try again."));
  // Emitted last, when the dialog is usable again, and only on success; a failed run leaves it to
  // the user to retry.
  if (ok) emit pairing_completed(pairing_id_);
}

void BrowserSetupDialog::check_connection() {
  if (!connection_check_) {
    status->setText(QStringLiteral("No active Vesk browser session. Connection checks become available when an "
                                   "assistant browser session is running."));
    return;
  }
  bool connected = false;
  // Only asks for the current state and opens no connection. A check that throws counts as not
  // connected.
  try {
    connected = connection_check_();
  } catch (...) {
    connected = false;
  }
  status->setText(connected ? QStringLiteral("Connected — Vesk verified the active browser window.")
                            : QStringLiteral("Not connected. Open a website, click the Vesk toolbar button, then check "
                                             "again."));
}

// ---------------------------------------------------------------- the binding

AppBrowser::AppBrowser(BrowserHost host, BrowserConnection* connection, QObject* connection_parent)
    : host_(std::move(host)), connection_(connection) {
  if (connection_ == nullptr) {
    // A connection made here belongs to the given parent, or to this object if there is none;
    // owned_ records that it was not passed in.
    connection_ = new BrowserConnection({}, {}, connection_parent != nullptr ? connection_parent : this);
    owned_ = true;
  }
  connect(connection_, &BrowserConnection::changed, this, [this](const QString& state) {
    // Publishing comes first and outside the try block, so readers on other threads get the new
    // adapter even if updating the status line throws.
    publish();
    try {
      changed(state);
    } catch (...) {
      log_failure(QStringLiteral("browser_status"), std::current_exception());
    }
  });
}

AppBrowser::~AppBrowser() = default;

void AppBrowser::paired(const QString& extension_id) {
  // An ID of the wrong form is dropped silently, leaving the saved one and the current connection
  // as they were.
  if (!valid_extension_id(extension_id)) return;
  // The ID must be in the settings before start(), which reads it from there and takes no
  // argument.
  host_.settings().browser_extension_id = extension_id;
  host_.save_settings();
  start();
}

void AppBrowser::start() {
  if (closed_ || connection_ == nullptr) return;
  if (!host_.ready()) {
    // Signing out closes the connection, but origin_ keeps its value, so the origin alone cannot
    // tell whether a connection is open; the state is tested with it below.
    connection_->close();
    changed(QStringLiteral("signed_out"));
    return;
  }
  const QString id = host_.settings().browser_extension_id;
  if (!valid_extension_id(id)) {
    changed(QStringLiteral("unpaired"));
    return;
  }
  // The trailing slash is part of the origin: 19 characters of prefix, 32 of ID and the slash make
  // 52.
  const QString origin = ORIGIN_PREFIX + id + QLatin1Char('/');
  const QString& state = connection_->state();
  // An open or pending connection for the same extension is never restarted.
  if (origin == origin_ && (state == QLatin1String("waiting") || state == QLatin1String("verifying") ||
                            state == QLatin1String("connected")))
    return;
  // Reached for a different extension, or for the same one in another state such as
  // "disconnected", so calling start() again also serves as a reconnect.
  origin_ = origin;
  connection_->start({origin});
}

void AppBrowser::sync() {
  if (closed_ || connection_ == nullptr) return;
  if (!host_.ready()) {
    connection_->close();
    publish();
    return;
  }
  // With the assistant disabled nothing new is started, but a connection already open is not
  // closed here.
  if (host_.settings().assistant_enabled) start();
  publish();
}

std::shared_ptr<BrowserAdapter> AppBrowser::adapter() const {
  // Readiness is asked on every call, so a signed-out host gets null even while the connection
  // still holds an adapter.
  if (closed_ || connection_ == nullptr || !host_.ready()) return nullptr;
  return connection_->current();
}

void AppBrowser::publish() {
  // The adapter is fetched before locking, so the calls to the host and the connection do not run
  // while a reader waits for the mutex.
  std::shared_ptr<BrowserAdapter> now = adapter();
  std::lock_guard lock(published_->mutex);
  published_->adapter = std::move(now);
}

AppBrowser::Published AppBrowser::published() const {
  // The function shares ownership of the published state and does not capture this object, so it
  // stays callable after AppBrowser is gone. It returns the adapter of the last publish(), without
  // asking the host or the connection.
  return [shared = published_] {
    std::lock_guard lock(shared->mutex);
    return shared->adapter;
  };
}

void AppBrowser::changed(const QString& state) {
  window::BrowserSetupDialog* shown = host_.dialog ? host_.dialog() : nullptr;
  auto* dialog = qobject_cast<BrowserSetupDialog*>(shown);
  // With no dialog, or one of another class, the state is simply not shown; the connection is
  // unaffected.
  if (dialog == nullptr || dialog->status == nullptr) return;
  dialog->status->setText(browser_status_line(state));
}

void AppBrowser::close() {
  // Set before closing, so a state change signalled during the close already publishes null and
  // start() refuses to reopen. The final publish() clears the adapter even if no signal came.
  closed_ = true;
  if (connection_ != nullptr) connection_->close();
  publish();
}

}  // namespace vesk::assistant
