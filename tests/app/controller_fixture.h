/*
 * Puts a Controller together from recording views, a simulated platform, manual time and two
 * in-process servers, and gives the tests helpers to drive it and read back what it did. SetUp
 * installs the simulated platform, serve() may then start the Live server, and build() comes after
 * it, because build() reads that server's address once. The views and option callbacks write what
 * the Controller does into plain fields and lists that the tests compare. Work finished on other
 * threads reaches the test through until(), which pumps Qt events. TearDown destroys the
 * Controller before anything its callbacks point into.
 */
#pragma once
// A Controller on the simulated desktop, driven the way the program drives it: recording views in
// place of the card and the main window, a manual clock and manual single-shot timers, the speech
// worker talking to an in-process Live service, and the backend to an in-process HTTPS server.
#include "support/manual_tasks.h"
#include "app/controller.h"
#include "core/log.h"
#include "core/program_files.h"
#include "text/meaning_words.h"
#include "platform/accessibility.h"
#include "platform/sim/audio_devices.h"
#include "platform/sim/data_protection.h"
#include "platform/sim/desktop.h"
#include "platform/sim/install.h"
#include "platform/sim/messages.h"
#include "platform/sim/scene.h"
#include "platform/sim/session.h"
#include "platform/sim/test_microphone.h"
#include "service/http.h"
#include "support/https_server.h"
#include "support/temp_dir.h"
#include "support/test_ca.h"
#include "support/wss_server.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QThread>

#include <algorithm>
#include <functional>
#include <mutex>

namespace vesk::app::testing {

namespace live = vesk::test::live;
using test::WssRule;
using test::WssTrigger;

using ManualTimers = test::ManualTasks<ManualClock>;

// Keeps the latest value of the calls the tests look at. Setters with empty bodies leave no trace,
// so a test that needs one of them must add a field first.
class RecordingCard final : public CardView {
 public:
  bool visible = false;
  QString state;
  QString notice;
  QStringList notices;
  bool copy = false;
  bool report = false;
  bool waiting = false;
  // Starts below zero so that a level set to 0 can be told from no level set at all.
  double level = -1;
  int dismissed = 0;
  QString committed, tail;

  void show() override { visible = true; }
  void hide() override { visible = false; }
  bool isVisible() const override { return visible; }
  bool underMouse() const override { return mouse; }
  // Hides the card like hide() but also counts, so a test can tell a dismissal from a plain hide.
  void dismiss() override {
    visible = false;
    ++dismissed;
  }
  // Any phase change withdraws the Report offer, so set_report_available(true) lasts only when it
  // comes after set_state(). Only "recording" also clears the notice and the waiting mark. The
  // history in notices is kept: after set_notice("x") and set_state("recording"), notice is empty
  // and notices still holds "x".
  void set_state(const QString& phase, const QString&) override {
    state = phase;
    report = false;
    if (phase == QLatin1String("recording")) {
      notice.clear();
      waiting = false;
    }
  }
  void set_transcript(const QString& c, const QString& t, const QString&) override {
    committed = c;
    tail = t;
  }
  void set_transcript_visible(bool) override {}
  void set_notice(const QString& text) override {
    notice = text;
    notices << text;
  }
  void set_waiting(bool on) override { waiting = on; }
  void set_activity(const QString&) override {}
  void set_copy_available(bool on) override { copy = on; }
  void set_report_available(bool on) override { report = on; }
  void set_translation_available(bool) override {}
  void set_polish_available(bool) override {}
  void set_output_language(const std::optional<QString>&) override {}
  void set_polish_style(const std::optional<QString>&) override {}
  void place(const platform::Target&, const QString&) override {}
  void set_level(double value) override { level = value; }
  void set_elapsed(double) override {}
  void set_reduced(bool) override {}
  void set_smoothed(double) override {}
  void set_tick_interval(int) override {}
  void seed_meter(const std::vector<double>&) override {}

  bool mouse = false;
};

class RecordingWindow final : public WindowView {
 public:
  QString status;
  QStringList statuses;
  bool held = false;
  bool copy_enabled = false;
  QString last;
  int shown = 0;
  bool quitting_flag = false;
  std::optional<QString> account_email;
  QString account_shown;
  // Empty until the first refresh_ready(), which separates "told false" from "never told";
  // app_health works the same way.
  std::optional<bool> ready_mark;
  std::vector<UpdateRow> update_rows;

  // A message releases a held status while show_progress() leaves the hold in place, so the order
  // of the two matters to a test that reads held.
  void set_message(const QString& text) override {
    status = text;
    statuses << text;
    held = false;
  }
  QString message() const override { return status; }
  void show_progress(const QString& text) override {
    status = text;
    statuses << text;
  }
  // Only a mark for the tests: a later message or progress text still replaces status.
  void hold_status() override { held = true; }
  void refresh_idle_message() override {}
  void refresh_ready(bool on) override { ready_mark = on; }
  void set_copy_enabled(bool on) override { copy_enabled = on; }
  void set_last_text(const QString& text) override { last = text; }
  void set_last_app(const QString&) override {}
  QString shortcut_name() const override { return QStringLiteral("Right Ctrl"); }
  // The parameter hides the member of the same name, so the account state goes to account_shown
  // and the window's message in status stays as it was.
  void show_account(const std::optional<QString>& email, const QString& status) override {
    account_email = email;
    account_shown = status;
  }
  void set_app_health(bool on) override { app_health = on; }
  std::optional<bool> app_health;
  void set_browser_link(window::BrowserLink* link) override { browser_link = link; }
  window::BrowserLink* browser_link = nullptr;
  void set_reader_busy(bool) override {}
  void refresh_apps() override {}
  void refresh_vocabulary() override {}
  void refresh_cost(double, double, bool, const std::vector<std::pair<QString, double>>&) override {}
  void set_quitting(bool quitting) override { quitting_flag = quitting; }
  bool quitting() const override { return quitting_flag; }
  void show_maximized() override { ++shown; }
  void raise_and_activate() override {}
  void hide() override {}
  platform::Handle native_handle() override { return 0; }
  // Hands out the raw pointers the test put in dialogs; the window neither owns nor deletes them.
  std::vector<HelpDialogView*> help_dialogs() override { return dialogs; }
  void show_update(UpdateRow row, bool, std::optional<int>) override { update_rows.push_back(row); }
  std::vector<HelpDialogView*> dialogs;
};

class RecordingHelp final : public HelpDialogView {
 public:
  std::optional<double> expires;
  int cleared = 0;
  std::optional<double> failure_expires_at() const override { return expires; }
  // Dropping the expiry along with counting means a later look at failure_expires_at() finds no
  // failure, so cleared grows only when the clearing is asked for again.
  void clear_insertion_failure() override {
    ++cleared;
    expires.reset();
  }
};

// Two writing fields in one editor window, each in its own child window; the first has the focus.
inline json::Json two_field_scene() {
  // Makes one child window with one text element filling it. The text starts 8 pixels in from the
  // left and top edges: with top 111 the element covers y 111 to 411 and its first line begins at
  // y 119. The second field, at top 500, therefore doesn't overlap the first. The id is compared
  // as a std::string because comparing two char pointers would compare addresses.
  auto field = [](const char* name, const char* hwnd, const char* id, int rid, const char* text, int top) {
    return json::Json{
        {"name", name}, {"hwnd", hwnd}, {"class", "EditorText"},
        {"rect", {108, top, 1292, top + 300}}, {"client", {108, top}}, {"style", "0x50000000"},
        {"uia", {{"control_type", "Pane"}, {"name", ""}}},
        {"elements", {{{"id", id}, {"class", "EditorDocument"}, {"name", "Note"}, {"control_type", "Edit"},
                       {"runtime_id", {42, rid, 4, 7}}, {"focused", std::string(id) == "text"},
                       {"rect", {108, top, 1292, top + 300}},
                       {"text", {{"value", text},
                                 {"layout", {{"x", 116}, {"y", top + 8}, {"char_width", 8}, {"line_height", 20},
                                             {"caret_width", 2}}}}}}}}};
  };
  // The sections refer to each other by name and number: "foreground", "focus" and "caret" use the
  // window names given above them, and the key "7001" under "threads" is the editor window's
  // thread. Changing one side means changing the other.
  return json::Json{
      {"processes", {{{"pid", 4242}, {"image", "C:\\Program Files\\App\\Editor.EXE"}}}},
      {"windows",
       {{{"name", "editor"}, {"hwnd", "0x10010"}, {"pid", 4242}, {"thread", 7001}, {"title", "Notes - Editor"},
         {"class", "EditorFrame"}, {"rect", {100, 80, 1300, 880}}, {"client", {108, 111}}, {"style", "0x16CF0000"},
         {"children", {field("field", "0x10018", "text", 65560, "Dear team,", 111),
                       field("field2", "0x10020", "other", 65561, "Second", 500)}}}}},
      {"foreground", "editor"},
      {"focus", "field"},
      {"caret", {{"window", "field"}, {"rect", {144, 20, 145, 38}}}},
      {"layouts", {{"installed", {"0x04090409"}}, {"own", "0x04090409"}, {"threads", {{"7001", "0x04090409"}}}}},
      {"monitors", {{{"device", "\\\\.\\DISPLAY1"}, {"rect", {0, 0, 1920, 1080}}, {"primary", true}}}}};
}

class ControllerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // What start-up does: the rewrite check reads the lists beside the program (or in the source tree).
    text::meaning_words::use_data_folder(program_files::asset_base() + QStringLiteral("/data"));
    // The log goes into this test's own temporary folder, where a test can read the file back from
    // disk as well as ask logged().
    log::open(data.file("vesk.log"));
    // Lines can be logged from worker threads, so logs is touched only under log_mutex, here and
    // in logged(). The observer holds a pointer to the fixture and so must be removed in TearDown.
    observer = log::add_observer([this](log::Level, const QString& line) {
      std::lock_guard lock(log_mutex);
      logs << line;
    });
    desktop = sim::Desktop::create();
    // The returned names are the only link from scene ids such as "text" to the desktop's windows
    // and elements; field_text() and the tests look them up here.
    names = sim::load_scene(*desktop, two_field_scene());
    session = sim::install_session(desktop);
    platform::accessibility::retire_probe();  // the next probe reads this test's desktop
    messages = sim::install_messages(desktop);
    protection = sim::install_data_protection(data.file("keys"));
    devices = sim::install_audio_devices();
    devices->connect(sim::TestMicrophone{QStringLiteral("Desk microphone"), sim::tone_pcm(220.0, 1.0, 0.3), true, 1.0});
    devices->set_default_input(QStringLiteral("Desk microphone"));
    // A ready answer for the report sent at the end of a dictation; finish_reports() reads those
    // requests back.
    backend_server.reply("POST", "/functions/v1/dictation-finish", 200, "{}");
  }

  void TearDown() override {
    // The Controller goes first, since its callbacks point into this fixture and it may still use
    // the timers and the Live server. Left-over timer tasks are dropped next, then the server is
    // closed. The log stays open until later, so lines written while the Controller shuts down are
    // still recorded.
    controller.reset();
    timers->discard();
    live_server.reset();
    platform::accessibility::retire_probe();
    log::remove_observer(observer);
    log::close();
    os::install<os::AudioDevices>(nullptr);
  }

  // The Live service; its rules are set by each test before the dictation.
  void serve(std::vector<WssRule> rules) {
    test::WssServer::Options options;
    options.rules = std::move(rules);
    live_server = std::make_unique<test::WssServer>(options);
  }

  // The Controller, signed in unless told otherwise.
  void build(bool signed_in = true, bool hotkeys = false) {
    // The Controller gets this same store, so a saved session is there when it starts. The expiry
    // is 86400 seconds, one day, past the manual clock, which moves only when a test advances it.
    auto store = std::make_shared<service::account::SessionStore>(data.file("session.dpapi"), protection);
    if (signed_in) store->save({"access-1", "refresh-1", clock->wall() + 86400.0, "owner@example.com"});
    ControllerOptions options;
    options.show = false;
    options.hotkeys = hotkeys;
    options.session_store = store;
    options.clock = clock;
    options.scheduler = timers;
    options.backend_url = QString::fromStdString(backend_server.base_url());
    options.backend_key = QStringLiteral("anon-key");
    service::http::ClientOptions client;
    // The client must be given the test authority's certificate, or it would refuse the HTTPS
    // server's own.
    client.ca_bundle = test::TestCa::shared().ca_path_utf8();
    options.transport = service::transport_over(std::make_shared<service::http::Client>(client));
    if (live_server) {
      // The address is copied into the connector so that it doesn't depend on live_server later.
      // Without a serve() before build() the connector option keeps its default.
      const std::string url = live_server->url();
      options.connector = [url](const QString& token) {
        return speech::connect_live(speech::LiveEndpoint{url, {}}, token);
      };
    }
    options.set_clipboard = [this](const QString& text) { clipboard << text; };
    // Nothing is started. The call is noted as the program, a bar and the arguments joined by
    // spaces, and reported as a success.
    options.start_detached = [this](const QString& program, const QStringList& arguments) {
      detached << program + "|" + arguments.join(' ');
      return true;
    };
    // Reads muted at each call, so a test may change it after build(); passes, by contrast, is
    // copied once and must be set before.
    options.microphone_muted = [this](const QString&) {
      ++mute_reads;
      return muted;
    };
    options.sound_effects = [this] { return std::make_unique<Sound>(this); };
    options.passes = passes;
    // The fixture keeps these pointers only to look at the views and never deletes them.
    card = new RecordingCard;
    window = new RecordingWindow;
    options.views.card = card;
    options.views.window = window;
    // Runs last so that it sees every option already filled in and can wrap one, as
    // ControllerHelpTest does with the transport.
    if (customize) customize(options);
    controller = std::make_unique<Controller>(static_cast<QApplication*>(QCoreApplication::instance()), std::move(options));
    controller->settings.keep_history = true;  // a first start keeps none until the owner chooses
  }

  // A warm token in the backend's cache, so the dictation needs no fetch.
  void warm(const QString& usage = QStringLiteral("use-1")) {
    // Needs build() first, as the token goes into the Controller's own backend. It expires one
    // hour past the manual clock.
    service::backend::LiveToken token;
    token.token = QStringLiteral("live-1");
    token.usage_id = usage;
    token.new_session_expires = clock->wall() + 3600.0;
    token.language = QStringLiteral("en-US");
    token.mode = QStringLiteral("SMART");
    controller->backend->store(token);
  }

  // Lets queued reports arrive until `done` holds (real time, bounded: never a pause).
  bool until(const std::function<bool()>& done, int bound_ms = 30000) {
    // Measures real time because the manual clock stands still while worker threads run. The
    // condition is tested before any events are pumped, so one that already holds returns at once.
    // Manual timers are not advanced here; a wait that depends on one must fire it itself.
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
      QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
      if (timer.elapsed() > bound_ms) return false;
      QThread::msleep(2);
    }
    return true;
  }
  bool logged(const QString& part) {
    std::lock_guard lock(log_mutex);
    return std::any_of(logs.begin(), logs.end(), [&](const QString& l) { return l.contains(part); });
  }
  QString field_text(const char* id) {
    QString out;
    // The text is read inside edit() and copied out. An id that the scene lacks makes at() throw.
    desktop->edit([&] { out = QString::fromStdU16String(names.elements.at(id)->spec.text->value); });
    return out;
  }
  // The generation's events as the speech worker would send them.
  void event(QVariantMap record) {
    // Overwrites any generation in the record with the current one, then calls the handler
    // directly, so its effects are there on return without pumping events.
    record["generation"] = controller->session.generation;
    controller->on_event(record);
  }
  std::vector<test::RecordedRequest> finish_reports() const {
    std::vector<test::RecordedRequest> out;
    for (const auto& r : backend_server.requests()) {
      if (r.path == "/functions/v1/dictation-finish") out.push_back(r);
    }
    return out;
  }

  // Notes the cue's file name only, so the list doesn't depend on the folder the sounds are in: a
  // URL ending in "/a.wav" is listed as "a.wav". Playing before a source is set lists an empty
  // name.
  struct Sound final : speech::cues::SoundEffect {
    explicit Sound(ControllerTest* t) : test(t) {}
    void set_source(const QUrl& url) override { source = url.fileName(); }
    void set_volume(double) override {}
    void play() override { test->cues_played << source; }
    ControllerTest* test;
    QString source;
  };

  test::TempDataDir data;
  // Must stay above timers, whose initialiser uses it: members are initialised in the order they
  // are declared.
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<ManualTimers> timers = std::make_shared<ManualTimers>(clock);
  std::shared_ptr<sim::Desktop> desktop;
  sim::SceneNames names;
  sim::Session session;
  std::shared_ptr<sim::SimMessages> messages;
  std::shared_ptr<sim::SimDataProtection> protection;
  std::shared_ptr<sim::AudioDevices> devices;
  test::HttpsServer backend_server;
  std::unique_ptr<test::WssServer> live_server;
  std::unique_ptr<Controller> controller;
  // Changes the options just before the Controller is built.
  std::function<void(ControllerOptions&)> customize;
  RecordingCard* card = nullptr;
  RecordingWindow* window = nullptr;
  QStringList clipboard;
  QStringList detached;
  QStringList cues_played;
  TextPasses passes = TextPasses::identity();
  std::optional<bool> muted = false;
  int mute_reads = 0;
  int observer = 0;
  std::mutex log_mutex;
  QStringList logs;
};

}  // namespace vesk::app::testing
