#pragma once
// The browser link in the owner's hands. `BrowserSetupDialog` is the guided setup: how to load the
// helper into Chrome or Edge, the helper's id derived from its manifest, pairing the native host with
// that id through the installation's registration script, and a check of the connection.
// `AppBrowser` binds the browser connection to the signed-in application: it keeps the paired id in
// the settings, starts a bridge for it while the owner is signed in, closes it on sign-out and at
// shut-down, offers the verified adapter only while signed in, and writes the connection's state
// into the dialog's status line.

#include "assistant/browser_connection.h"
#include "window/pages.h"

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QString>
#include <QUrl>

#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace vesk::records {
struct Settings;
}

namespace vesk::assistant {

inline constexpr double PAIRING_SECONDS = 20.0;
inline constexpr int SETUP_SIZE = 610;

// Exactly 32 letters from "a" to "p".
bool valid_extension_id(const QString& id);
// The id the browser gives the extension whose manifest ("browser-extension/manifest.json" under
// the installation folder) carries the public key in "key"; "" on any failure.
QString bundled_extension_id(const QString& root);
// The status line of a connection state, or of the binding's "signed_out" and "unpaired".
QString browser_status_line(const QString& state);

// What the setup dialog asks of the world; every member may be left empty for its default.
struct BrowserSetupOptions {
  QString root;                               // empty: the installation folder
  std::function<bool()> connection_check;     // empty: none
  std::function<void(const QString&)> copy_text;  // empty: the clipboard
  std::function<bool(const QUrl&)> open_folder;   // empty: the desktop shell
  double pairing_seconds = PAIRING_SECONDS;       // how long the registration may run
};

class BrowserSetupDialog final : public window::BrowserSetupDialog {
  Q_OBJECT
 public:
  using Options = BrowserSetupOptions;

  explicit BrowserSetupDialog(QWidget* parent = nullptr, Options options = {});
  ~BrowserSetupDialog() override;

  QLineEdit* extension_id() const override { return extension_id_; }
  void set_connection_check(std::function<bool()> check) override { connection_check_ = std::move(check); }
  const QString& root() const { return root_; }

  void copy_address();
  void open_folder();
  void pair_helper();
  void check_connection();
  // Waits for a pairing run to end (tests, and the dialog's end).
  void join_pairing();

  QWidget* content = nullptr;  // the page inside the scroll area, holding the vertical layout
  QLabel* status = nullptr;
  QComboBox* browser = nullptr;
  QPushButton* copy_button = nullptr;
  QPushButton* folder_button = nullptr;
  QPushButton* advanced = nullptr;
  QPushButton* pair_button = nullptr;
  QPushButton* check_button = nullptr;
  QPushButton* close_button = nullptr;

 signals:
  void paired(bool ok);

 private:
  void on_paired(bool ok);

  QString root_;
  std::function<bool()> connection_check_;
  std::function<void(const QString&)> copy_text_;
  std::function<bool(const QUrl&)> open_folder_;
  QLineEdit* extension_id_ = nullptr;
  double pairing_seconds_;
  QString pairing_id_;
  std::thread pairing_;
};

// What the binding needs of the application core.
struct BrowserHost {
  std::function<bool()> ready;                         // someone is signed in
  std::function<records::Settings&()> settings;
  std::function<void()> save_settings;
  std::function<window::BrowserSetupDialog*()> dialog;  // the dialog once the main window made it
};

class AppBrowser final : public QObject, public window::BrowserLink {
  Q_OBJECT
 public:
  // Without a connection, one parented to `connection_parent` is made.
  AppBrowser(BrowserHost host, BrowserConnection* connection = nullptr, QObject* connection_parent = nullptr);
  ~AppBrowser() override;

  void paired(const QString& extension_id) override;
  void start() override;
  void sync();
  // The verified adapter while signed in and open, else nothing.
  std::shared_ptr<BrowserAdapter> adapter() const;
  // The same adapter as last seen on the UI thread, readable from any thread (the assistant's tool
  // worker asks for it at the start of a browser task); it outlives the binding.
  using Published = std::function<std::shared_ptr<BrowserAdapter>()>;
  Published published() const;
  bool current() const override { return adapter() != nullptr; }
  void changed(const QString& state);
  void close();

  BrowserConnection* connection() const { return connection_; }
  const QString& origin() const { return origin_; }
  bool closed() const { return closed_; }

 private:
  BrowserHost host_;
  QPointer<BrowserConnection> connection_;
  bool owned_ = false;
  QString origin_;
  bool closed_ = false;
  struct Shared {
    std::mutex mutex;
    std::shared_ptr<BrowserAdapter> adapter;
  };
  std::shared_ptr<Shared> published_ = std::make_shared<Shared>();
  void publish();
};

}  // namespace vesk::assistant
