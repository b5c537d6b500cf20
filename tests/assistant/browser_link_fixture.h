#pragma once
// A simulated desktop with Chrome installed and one Chrome window in front, and the browser link's
// real parts beside it: sealed locator, named pipes, mutexes and the process table in a folder of the
// build tree, a real bridge, and the test browser that starts the stand-in native host.

#include "assistant/browser_bridge.h"
#include "assistant/browser_connection.h"
#include "assistant/browser_locator.h"
#include "assistant/accessibility.h"

#include "platform/accessibility.h"
#include "platform/os/process_table.h"
#include "platform/sim/applications.h"
#include "platform/sim/data_protection.h"
#include "platform/sim/desktop.h"
#include "platform/sim/install.h"
#include "platform/sim/named_mutex.h"
#include "platform/sim/named_pipe.h"
#include "platform/sim/process_table.h"
#include "support/browser_peer.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>

namespace vesk::assistant::testing {

inline const QString BROWSER_ORIGIN = QStringLiteral("chrome-extension://abcdefghijklmnopabcdefghijklmnop/");
inline const QString CHROME = QStringLiteral("C:\\Program Files\\Google\\Chrome\\Application\\chrome.exe");

inline QString browser_scratch() {
  QDir().mkpath(QStringLiteral(VESK_TEST_SCRATCH));
  return QStringLiteral(VESK_TEST_SCRATCH "/browser-XXXXXX");
}

class BrowserLink : public ::testing::Test {
 public:
  BrowserLink() : scratch_(browser_scratch()) {
    // Without its folder under the build tree every path below would be relative to the working folder.
    if (!scratch_.isValid()) throw std::runtime_error("no scratch folder under " VESK_TEST_SCRATCH);
    platform::accessibility::retire_probe(2.0);
    sim::install_desktop(desk);
    apps = sim::install_applications(desk, dir("windows"));
    apps->write_file(CHROME, "MZ");
    apps->set_value(os::RegistryHive::LocalMachine, os::RegistryView::Key64,
                    QStringLiteral("SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\chrome.exe"), "",
                    os::REG_SZ, CHROME);
    sim::install_data_protection(dir("keys"));
    sim::install_named_pipes(dir("pipes"));
    os::install<os::NamedMutexes>(std::make_shared<sim::NamedMutexSim>(dir("mutexes")));
    sim::install_process_table();
    locator = dir("local") + "/Vesk/" + LOCATOR_FILE;
    chrome = window(900, u"Shop - Google Chrome");
    desk->set_foreground(chrome);
  }
  ~BrowserLink() override {
    peer_.reset();
    os::install<os::NamedPipes>(nullptr);
    os::install<os::NamedMutexes>(nullptr);
    os::install<os::DataProtection>(nullptr);
    os::install<os::ProcessTable>(nullptr);
    platform::accessibility::retire_probe(2.0);
  }

  QString dir(const QString& name) const { return scratch_.filePath(name); }

  // A top-level Chrome window of its own process.
  os::Hwnd window(os::Dword pid, const std::u16string& title) {
    desk->add_process({pid, CHROME.toStdU16String()});
    sim::WindowSpec w;
    w.process_id = pid;
    w.thread_id = pid * 10;
    w.title = title;
    w.rect = {0, 0, 1280, 800};
    w.dpi = 120;
    return desk->add_window(w);
  }

  BrowserConnection::BridgeFactory factory() {
    return [this](const QStringList& origins) { return std::make_shared<BrowserBridge>(origins, locator, 2.0); };
  }

  // The test browser, started; by default the extension shows each marker in the Chrome window's title.
  // The verification on a clock of its own: each pause moves it on by that much (and yields a little).
  BindTiming timing() {
    auto now = std::make_shared<std::atomic<double>>(0.0);
    return BindTiming{[now] { return now->load(); },
                      [now, this](double seconds) {
                        now->store(now->load() + seconds);
                        if (on_pause) on_pause(now->load());
                        QThread::usleep(500);
                      }};
  }
  BrowserConnection::Verify verify() {
    return [this](const BrowserBridgePtr& bridge, const CancelTokenPtr& cancel) {
      return verify_bridge(bridge, cancel, timing());
    };
  }
  // Called with the verification clock's time after each pause (on the verification thread).
  std::function<void(double)> on_pause;

  // The test browser, made and configured but not yet started: its stand-in host reads the locator
  // once, as it starts, and leaves at once when no program waits. `start_peer` starts it after a
  // bridge has written the locator, so the host never races the bridge's start.
  test::BrowserPeer& peer(bool show_marker = true) {
    test::BrowserPeer::Options options;
    options.origin = BROWSER_ORIGIN;
    options.locator = locator;
    options.key_dir = dir("keys");
    options.pipe_dir = dir("pipes");
    peer_.reset();
    peer_ = std::make_unique<test::BrowserPeer>(options);
    peer_started_ = false;
    if (show_marker) peer_->on_marker([this](const QString& marker) { mark(chrome, marker); });
    return *peer_;
  }
  void start_peer() {
    if (!peer_ || peer_started_) return;
    EXPECT_TRUE(QFile::exists(locator)) << "the bridge has not written its locator";
    peer_->start();
    peer_started_ = true;
  }

  void mark(os::Hwnd hwnd, const QString& marker) {
    desk->set_title(hwnd, (QStringLiteral("Shop ") + marker + QStringLiteral(" - Google Chrome")).toStdU16String());
  }

  // Runs the event loop until `done` or the time is up.
  static bool until(const std::function<bool()>& done, int ms = 8000) {
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
      if (timer.elapsed() > ms) return false;
      QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
      QThread::msleep(5);
    }
    return true;
  }

  Target chrome_target() const { return WindowsAccessibility::identity(chrome); }

  std::shared_ptr<sim::Desktop> desk = sim::Desktop::create();
  std::shared_ptr<sim::AppSim> apps;
  QString locator;
  os::Hwnd chrome = 0;

 private:
  QTemporaryDir scratch_;
  std::unique_ptr<test::BrowserPeer> peer_;
  bool peer_started_ = false;
};

}  // namespace vesk::assistant::testing
