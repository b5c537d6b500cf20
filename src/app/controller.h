#pragma once
// The Controller: the one coordinating object of the program. It lives on the UI thread, builds every
// long-lived part once in a fixed order, holds them for the life of the process, connects their
// signals and runs each dictation from the shortcut to the placed text.
//
// It is split by topic:
//   controller.cpp            construction, wiring, the tray, `ready`, `mode`, the worker runner
//   controller_dictation.cpp  start, recording, the Live token, stop, `set_phase`
//   controller_finish.cpp     placement, the fail-closed stop, cancel, `remember`, the tick, Copy
//   controller_speech.cpp     the per-segment pass, the speech events, the finish gate and caption
//   controller_shutdown.cpp   quit, clean-up, reset and relaunch
//   controller_settings.cpp   applying the settings, the reader glue and Escape
//
// Background jobs hold shared state and a liveness token, never the Controller itself, and report by
// a queued invocation on the UI thread; a job that ends after the Controller is gone touches nothing.

#include "app/controller_assistant.h"
#include "app/controller_state.h"
#include "app/flow_options.h"
#include "app/updater.h"
#include "app/views.h"
#include "core/clock.h"
#include "platform/hotkeys.h"
#include "platform/warm_return.h"
#include "platform/win32.h"
#include "records/app_memory.h"
#include "records/stats.h"
#include "records/storage.h"
#include "records/usage.h"
#include "service/account.h"
#include "service/account_listener.h"
#include "service/backend.h"
#include "speech/audio_session.h"
#include "speech/cues.h"
#include "speech/dictation_segments.h"
#include "speech/gemini.h"
#include "speech/preconnect.h"
#include "text/live_edit.h"
#include "text/original.h"
#include "text/polish.h"
#include "text/translation.h"
#include "text/vocabulary.h"
#include "tour/app_health_runtime.h"
#include "tour/support.h"

#include <QImage>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QVariantMap>

#include <any>
#include <map>
#include <set>
#include <variant>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

class QApplication;
class QMediaDevices;
class QAction;
class QMenu;
class QSystemTrayIcon;

namespace vesk::assistant {
class AppBrowser;
}  // namespace vesk::assistant

namespace vesk::tour {
class HelpDialog;
}  // namespace vesk::tour
class QScreen;

namespace vesk::app {

struct TokenSlots;
class Controller;

// The worker runner: runs the job on a new background thread and calls done(result, message) there.
// A failed job gives no result and a fixed sentence.
using Job = std::function<std::any()>;
using JobDone = std::function<void(std::optional<std::any> result, const QString& message)>;
using Work = std::function<void(Job job, JobDone done)>;
// One daemon thread per job (the default runner).
void background(Job job, JobDone done);

// A Layout attempt of the per-segment pass.
struct LayoutResult {
  QString status = QStringLiteral("skipped");  // "skipped", "completed", "failed" or "cancelled"
  QString request_id;
  QString text;
  bool accepted = false;
  std::optional<double> input_tokens;
  std::optional<double> output_tokens;
};

// The text functions the per-segment pass and the caption call.
struct TextPasses {
  // (text, aliases) -> (text, applied (misheard, term) pairs).
  std::function<std::pair<QString, std::vector<std::pair<QString, QString>>>(const QString&,
                                                                              const text::vocabulary::Aliases&)>
      correct;
  // The Exact-mode tidy of a text for a language.
  std::function<QString(const QString& text, const QString& language)> tidy;
  // The hosted Layout pass (text, language, address, headers callable).
  std::function<LayoutResult(const QString& text, const QString& language, const QString& url,
                             const std::function<service::Headers()>& headers)>
      format_layout;
  // Identity for each function not given.
  static TextPasses identity();
};

// The surfaces the Controller drives; each null one becomes an inert view.
struct Views {
  CardView* card = nullptr;        // parented to the Controller when given without a parent
  WindowView* window = nullptr;    // likewise
  // Makes the window once the records it shows exist (used when `window` is null).
  std::function<WindowView*(Controller&)> make_window;
  ReaderView* reader = nullptr;    // likewise
  // With no `reader` given: build the reader engine (the one ReaderController) on the Controller's
  // records, backend and account, grabbing a screen's pixels with `screen_grab` (empty: the toolkit's).
  bool build_reader = false;
  std::function<QImage(QScreen*)> screen_grab;
  std::unique_ptr<LandingView> landing;
  // The tour window, built at the first opening (an inert one when null), and the guide card.
  std::function<TourWindowView*(Controller&)> make_tour_window;
  CoachView* coach = nullptr;      // parented to the Controller when given without a parent
};

struct ControllerOptions {
  bool show = true;
  bool hotkeys = true;
  std::shared_ptr<service::account::AuthClient> auth;
  std::shared_ptr<service::account::SessionStore> session_store;
  std::shared_ptr<service::backend::Backend> backend;  // null: a new Backend on `current_session`
  Work work;                                           // null: `background`
  std::function<std::vector<platform::Handle>()> layouts;
  std::shared_ptr<text::Vocabulary> vocabulary;
  std::shared_ptr<records::AppMemory> app_memory;

  // The seams beyond those: time, the Live socket, the surfaces, the text functions, the clipboard,
  // the detached start of a relaunch, the mute flag, single-shot timers and the cue player.
  std::shared_ptr<Clock> clock;         // the dictation's times, the tick and the token cache
  std::shared_ptr<Clock> engine_clock;  // the speech worker's own waits (null: the system clock)
  speech::Connector connector;
  Views views;
  TextPasses passes = TextPasses::identity();
  std::function<void(const QString&)> set_clipboard;
  std::function<bool(const QString& program, const QStringList& arguments)> start_detached;
  std::function<std::optional<bool>(const QString& microphone)> microphone_muted;
  std::shared_ptr<live_edit::Scheduler> scheduler;  // runs the Controller's single-shot timers
  live_edit::RegionEnv region_env;
  speech::cues::SoundEffectFactory sound_effects;
  // The updater's collaborators (its defaults reach the release host); `updates` false builds none.
  updater::Updater::Options updater_options;
  bool updates = true;
  // Backend settings when no backend is handed in.
  QString backend_url;
  QString backend_key;
  service::Transport transport;
  // The HTTP client under `transport` when one was made for it; the reader's streamed clients use it
  // too (null: the process's client).
  std::shared_ptr<service::http::Client> http_client;
  // The account, warm-token, translation, Polish and update flows.
  FlowOptions flows;
  // The voice assistant (built in only with its switch): what builds its service (null: the real
  // one), the app browser link's verified adapter, and a last say over each service's options.
  AppAssistant::Factory assistant_factory;
  AppAssistant::BrowserCurrent assistant_browser;
  std::function<void(assistant::AssistantService::Options&)> assistant_options;
};

class Controller : public QObject {
  Q_OBJECT

 public:
  Controller(QApplication* application, ControllerOptions options = {});
  ~Controller() override;

  // ---- construction and wiring ----
  bool ready() const;
  QString mode() const;
  bool active() const;
  void show_window();
  void open_at_launch();
  void shortcut_toggle();
  std::optional<service::account::Session> current_session();

  // ---- dictation start, recording and stop ----
  void toggle();
  void reader_toggle();
  void start();
  void stop();
  void set_phase(Phase phase, const std::optional<QString>& message = std::nullopt);

  // ---- finish, placement and failure ----
  void insert_final();
  void finish_insert();
  void freeze(const QString& message, const QString& reason = {}, bool notify = true,
              const std::optional<QString>& outcome = std::nullopt);
  void cancel();
  // `cancelled`: the owner stopped the dictation, so its report says "cancelled".
  void remember(const QString& status, bool cancelled = false);
  void tick();
  void settle(int generation);
  void copy_last();
  void preview();
  void land();

  // ---- per-segment pass and speech events ----
  speech::gemini::Refine build_refine();
  void on_event(const QVariantMap& event);
  QStringList vocabulary_terms() const;
  QString vocabulary_digest() const;

  // ---- quit, reset, shut-down ----
  void quit();
  void reset();
  void relaunch();
  void cleanup();

  // ---- settings and glue ----
  void apply_settings();
  void reader_status(const QString& message);
  void reader_state_changed(const QString& phase);
  void reader_usage_updated(double cost);
  void set_escape_active();
  // The assistant's usage event (compact JSON) as one usage row (controller_assistant.cpp).
  void record_assistant_usage(const QByteArray& event);

  // ---- long-lived parts ----
  QApplication* app = nullptr;
  std::function<std::vector<platform::Handle>()> layouts;
  records::Settings settings;
  std::unique_ptr<records::History> history;
  std::unique_ptr<records::Usage> usage;
  std::unique_ptr<records::Stats> stats;
  std::shared_ptr<text::Vocabulary> vocabulary;
  std::shared_ptr<records::AppMemory> apps;
  WindowView* window = nullptr;
  CardView* overlay = nullptr;
  std::unique_ptr<LandingView> landing;
  ReaderView* reader = nullptr;
  DictationState session;
  std::shared_ptr<service::account::AuthClient> auth;
  std::shared_ptr<service::account::SessionStore> session_store;
  Work work;
  std::shared_ptr<service::backend::Backend> backend;
  std::unique_ptr<platform::WarmReturn> warm_return;
  std::shared_ptr<speech::AudioOwner> audio_owner;
  std::unique_ptr<speech::Gemini> engine;
  std::unique_ptr<speech::cues::Cues> cues;
  QMediaDevices* audio_devices = nullptr;
  std::unique_ptr<platform::Hotkeys> hotkeys;
  QSystemTrayIcon* tray = nullptr;
  QMenu* tray_menu = nullptr;
  QAction* tray_copy = nullptr;  // "Copy last text": enabled while there is a last text, as the window's Copy
  QTimer* timer = nullptr;
  updater::Updater* updater_core = nullptr;
  updater::UpdateBinding* update_binding = nullptr;
  // The voice assistant's binding; null unless the assistant is built in.
  AppAssistant* assistant_binding = nullptr;
  std::function<void(assistant::AssistantService::Options&)> assistant_options;

  // ---- dictation fields ----
  std::optional<platform::Target> target;
  QString app_name;
  QString last_app;
  QString cleanup_mode;
  bool prose = false;
  QString language = QStringLiteral("en-US");
  double started = 0.0;
  QString desired, committed, partial, last_text, source_text, _open_committed, draft;
  QString _open_text;  // the open segment's words as its last partial gave them
  std::unique_ptr<speech::SegmentLedger> ledger;
  std::shared_ptr<speech::SegmentAudioQueue> segments_queue;
  std::optional<QString> usage_id;
  bool finish_requested = false;
  double finish_at = 0.0;
  std::optional<double> ended_at;
  bool connected = false;
  bool slow_notice = false;
  std::optional<double> connection_start;
  bool foreign_notice = false;
  bool muted_notice = false;
  int levels_seen = 0;
  int voiced = 0;
  bool waiting_shown = false;
  bool _notice_up = false;

  // ---- the pass's lists, shared with the speech worker: appended to only under `_pass_lock` ----
  struct PassLists {
    std::mutex _pass_lock;
    std::vector<std::pair<QString, QString>> applied;
    std::vector<LayoutResult> layout_runs;
  };
  std::shared_ptr<PassLists> pass = std::make_shared<PassLists>();

  // ---- placement ----
  std::shared_ptr<live_edit::Region> region;
  // The latest failed insertion, in memory only (privacy-safe: allowlisted tokens, never the words).
  using InsertionFailure = tour::support::InsertionFailure;
  std::optional<InsertionFailure> insertion_failure;
  std::optional<int> _failed_control;
  std::optional<QString> _failed_stage;
  qint64 _failure_scan = -1;

  // ---- account (held here until the account flows land) ----
  std::optional<service::account::Session> account;
  mutable std::recursive_mutex _account_lock;
  QString account_status = QStringLiteral("active");
  int _account_generation = 0;
  QString _rejected_digest;

  // ---- translation and Polish ----
  std::optional<QString> translation_target;
  std::optional<QString> polish_style;
  std::optional<QString> polish_state;
  QString polish_original;
  QString polish_note;
  std::optional<QString> history_id;
  // The app-health outcome codes counted, in order (the runtime itself is off in this build).
  QStringList outcomes;
  // Dictation-finish reports that succeeded (the account refresh after usage counts them).
  int usage_reports = 0;

  // =============================================================================================
  // The flows, one topic file each: controller_account.cpp, controller_warm.cpp,
  // controller_translation.cpp, controller_polish.cpp, controller_update.cpp.

  // ---- account and sign-in ----
  struct AccountSnapshot {
    QString email;
    QString status;
    bool polish = false;
    bool reader_filter = false;
  };
  // The details accepted from a reply of "me"; nothing when the reply is refused.
  static std::optional<AccountSnapshot> snapshot_from(const json::Json& reply);
  using AuthJob = std::function<std::optional<service::account::Session>()>;
  void sign_in_email(const QString& email, const QString& password);
  void sign_up_email(const QString& email, const QString& password);
  void recover(const QString& email);
  void verify_code(const QString& email, const QString& code, const QString& kind);
  void set_password(const QString& password, const QString& confirmation);
  void sign_in_google();
  void cancel_sign_in();
  void sign_out();
  void delete_account();
  void refresh_account();
  bool polish_offered() const;

  // ---- Help and problem reports (controller_help.cpp) ----
  // Help with a fresh snapshot of live state; any Help dialog open before is closed and discarded.
  void show_help();
  // The dictation card's Report: Help, then its report dialog.
  void report_insertion();
  // Sends a report of the dialog that asked, on a worker under the account it was asked under.
  void send_report(QPointer<tour::HelpDialog> dialog, const QString& report_id, const QString& message,
                   const std::optional<QString>& diagnostics);
  QPointer<tour::HelpDialog> _help_dialog;

  // ---- app health: built in every build, inert while its switch is off ----
  tour::health::HealthRuntime* health = nullptr;

  // ---- the assistant's browser link: built only with the assistant (controller_browser.cpp) ----
  assistant::AppBrowser* app_browser = nullptr;
  // The account generation, read under the lock.
  int account_generation() const;
  // A dictation-finish report or reader usage update of that account generation succeeded.
  void refresh_after_usage(int generation) { refresh_account_after_usage(generation); }
  // The flows' options (tests change the Google wait between attempts).
  FlowOptions& flow_options() { return options_.flows; }

  AccountView* account_view = nullptr;
  int _account_refresh_id = 0;
  bool _account_confirmed = false;
  std::optional<AccountSnapshot> account_snapshot;
  int _auth_attempt = 0;
  std::optional<service::account::Session> _recovery_session;
  std::shared_ptr<service::account::LoopbackListener> listener;
  int _account_refresh_timer = 0;  // restarts of the 600 ms refresh after use; a restart voids the last
  bool _account_refresh_running = false;

  // ---- warm Live tokens and word-list hooks ----
  static constexpr int WARM_LIMIT = 3;
  struct WarmPlan {
    QString primary;
    QStringList modes;
    bool operator==(const WarmPlan&) const = default;
    bool operator<(const WarmPlan& other) const {
      return primary != other.primary ? primary < other.primary : modes < other.modes;
    }
  };
  struct MintJob {
    int generation = 0;
    QString digest;
    WarmPlan plan;
    bool operator==(const MintJob&) const = default;
    bool operator<(const MintJob& other) const {
      if (generation != other.generation) return generation < other.generation;
      if (digest != other.digest) return digest < other.digest;
      return plan < other.plan;
    }
  };
  QStringList warm_modes() const;
  WarmPlan warm_plan() const;
  QStringList warm_languages() const;
  void warm_tokens(const QString& trigger = {});
  void after_warm(int generation);
  void import_contacts(const QString& source);
  void remove_contacts();

  std::optional<WarmPlan> _warm_modes;
  std::optional<QString> _warm_digest;
  std::set<MintJob> _warm_inflight;
  int _rewarm = 0;  // restarts of the 2,000 ms re-warm timer
  bool _rewarm_running = false;
  bool _preconnect_requested = false;
  int _preconnect_timer = 0;  // restarts of the 250 ms pre-connect timer
  bool _preconnect_running = false;
  std::unique_ptr<speech::preconnect::Preconnect> preconnect;
  int warm_jobs_started = 0;  // mint jobs started, for the log and tests
  std::mutex _refresh_gate;   // one session refresh at a time

  // ---- translation during dictation ----
  static constexpr int MAX_TRANSLATIONS = 2;
  using TranslationOutcome =
      std::variant<std::monostate, text::translation::TranslationResult, text::translation::TranslationError>;
  bool refresh_translation_capability();
  void open_language_chooser();
  void open_reader_language_chooser();
  void set_output_language(const std::optional<QString>& code);
  void cancel_translations();
  void retry_translation();
  void copy_original();
  // The dictation stands in the translation-failed state.
  bool translation_failed() const { return _translation_failed; }
  int translations_in_flight() const { return static_cast<int>(translation_cancels.size()); }

  CardFlowsView* card_flows = nullptr;
  std::shared_ptr<ReaderFlowsView> reader_flows;
  ChooserView* language_chooser = nullptr;
  std::vector<QMetaObject::Connection> _chooser_wiring;
  std::map<speech::SegmentKey, int> translation_attempts;
  std::map<speech::SegmentKey, CancelEventPtr> translation_cancels;
  int translation_next_attempt = 0;
  double _last_dispatch = 0.0;  // when the newest attempt in flight was dispatched
  bool _translation_failed = false;
  std::shared_ptr<text::translation::Translator> translator;

  // ---- Polish and Get original ----
  using PolishOutcome = std::variant<std::monostate, text::polish::PolishResult, text::polish::PolishError>;
  void open_polish_chooser();
  void cancel_polish();
  void offer_original(const std::shared_ptr<live_edit::Region>& placed);
  void hide_original(const std::optional<QString>& reason = std::nullopt);
  void restore_original();

  std::optional<QString> polish_suggestion;
  int polish_attempt = 0;
  int _polish_generation = 0;
  CancelEventPtr polish_cancel;
  std::optional<double> polish_deadline;
  QString polish_language;
  QStringList polish_protected;
  PolishChooserView* polish_chooser = nullptr;
  std::optional<original::OriginalOffer> original_offer;
  PillView* pill = nullptr;
  int _pill_watch = 0;  // restarts of the 100 ms watch; a restart voids the last
  bool _pill_watching = false;
  bool watch_input = false;
  std::shared_ptr<text::polish::Polisher> polisher;

  // ---- the tour (controller_tour.cpp) ----
  bool open_tour(bool restart = false);
  void pause_tour();
  void end_tour(bool skipped = false);
  void choose_history(bool enabled);
  bool tour_advance_pending() const { return _tour_advance_running; }

  std::unique_ptr<tour::Tour> tour;
  TourWindowView* tour_window = nullptr;
  CoachView* tour_coach = nullptr;
  bool tour_running = false;
  bool auto_tour = true;
  bool _tour_shown_this_launch = false;
  int _tour_advance = 0;  // starts of the advance timer; a start voids the one before
  bool _tour_advance_running = false;
  int _tour_advance_interval = 0;

  // ---- for tests: the steps and answers the tests drive and read directly ----
  QString not_ready_message() const;
  void record_layout_runs();
  double finish_deadline() const;
  void set_app_health(bool on);
  void warm_returned(const QString& trigger);
  void preconnect_next();
  void open_preconnect();
  void discard_preconnect();
  QString translating_message() const;
  void polish_chosen(const std::optional<QString>& style);
  void input_seen(const QString& kind);
  void refresh_tour();
  void tour_anywhere();
  void tour_problem(const QString& message);
  // After a successful placement: tells the tour where the passage landed.
  void tour_inserted();

 signals:
  // The tray's message, for tests that watch it.
  void tray_message(const QString& title, const QString& text);
  // One usage event of the assistant (compact JSON), from any of its threads.
  void assistant_usage_ready(const QByteArray& event);

 public:
  struct Liveness;
  struct TokenSlot;

 private:
  // ---- dictation start, recording and stop ----
  void nothing_heard();
  void on_token_ready(int generation, int account_generation, std::optional<service::backend::LiveToken> token,
                       const QString& message);

  // ---- finish, placement and failure ----
  void end_notice(int generation);
  void close_notice();
  bool is_polished() const;
  QString field_lost(const platform::Target& start, const platform::Target& now) const;

  // ---- per-segment pass and speech events ----
  QString segment_display(const speech::Segment& segment) const;
  bool tidies_live() const;
  void show_segments();
  void maybe_finish();

  // ---- account and sign-in ----
  void on_session_failed(int generation, const service::account::Session& failed, const QString& sentence);
  void run_auth(AuthJob job, const QString& step, const QString& waiting = {});
  void on_auth_done(int attempt, const QString& step, const std::optional<service::account::Session>& signed_in,
                     const std::optional<QString>& sentence);
  void on_signed_out(const QString& sentence = {});
  void on_deletion_done(int generation, const std::optional<json::Json>& result,
                         const std::optional<QString>& sentence);
  void receive_account(int generation, int refresh_id, const std::optional<json::Json>& reply,
                        const std::optional<QString>& sentence);
  void on_account_ready(const std::optional<json::Json>& reply, const std::optional<QString>& sentence);
  void account_refresh_failed();

  // ---- Help and problem reports (controller_help.cpp) ----
  void on_report_done(QPointer<tour::HelpDialog> dialog, bool ok, const QString& sentence);
  tour::support::DiagnosticSnapshot diagnostic_snapshot() const;

  // ---- the assistant's browser link: built only with the assistant (controller_browser.cpp) ----
  void build_browser_link();
  void sync_browser_link();
  void close_browser_link();

  // ---- warm Live tokens and word-list hooks ----
  void word_list_changed();
  void vocabulary_rewarm();
  bool rewarm_active() const { return _rewarm_running; }
  QVariant preconnect_key(const std::optional<QString>& language = std::nullopt,
                           const std::optional<QString>& mode = std::nullopt) const;
  void on_contacts_ready(const QString& source, const std::optional<QStringList>& names, const QString& message);

  // ---- translation during dictation ----
  void dictation_target_chosen(const std::optional<QString>& code);
  void reader_target_chosen(const std::optional<QString>& code);
  ChooserView* chooser_view();
  void rewire_chooser(std::function<void(const std::optional<QString>&)> selected, std::function<void()> dismissed);
  void schedule_translations();
  void dispatch_translation(const speech::PendingTranslation& owed);
  void translation_done(const speech::SegmentKey& key, int attempt, const TranslationOutcome& outcome);
  void record_translation_cost(const QString& request_id, std::optional<qint64> input, std::optional<qint64> output,
                                const QString& status);
  // Leaves the translation-failed state: the recognized original is kept as ready to copy.
  void leave_translation_failed();

  // ---- Polish and Get original ----
  std::optional<QString> compute_polish_suggestion();
  PolishChooserView* polish_chooser_view();
  void hide_polish_chooser();
  void dispatch_polish();
  void polish_done(int generation, int attempt, const PolishOutcome& outcome);
  void end_polish();
  void insert_unpolished(const QString& code);
  void record_polish_usage(const PolishOutcome& outcome);
  void polish_overdue();
  void watch_original();
  void pill_tick(int started);
  void restore_failed(const QString& reason);
  void settle_restore();
  void build_flows();

  // ---- the tour (controller_tour.cpp) ----
  void maybe_open_tour();
  TourWindowView* tour_window_view();
  void tour_changed(const tour::TourView& view);
  bool polish_for_tour() const;
  void start_tour_advance(int milliseconds);
  void stop_tour_advance();
  void advance_tour_when_idle();
  void focus_practice();
  void close_tour();
  void tour_back();
  void tour_microphone(const QString& device);
  void tour_enable_reader();
  void microphones_changed();
  std::optional<ReaderView::Practice> reader_practice();
  std::optional<std::pair<QString, std::optional<QRectF>>> coach_target();
  // Runs a tour operation of a button's slot: a failure (a settings write) is logged through the
  // crash log and the window shows the tour's state again, so it never shows a step the state left.
  void tour_slot(const char* what, const std::function<void()>& operation);

  // ---- helpers ----
  // Runs `then` on the UI thread later, unless the Controller is gone by then.
  void later(int milliseconds, std::function<void()> then);
  // Runs `job` on the worker runner; `done` gets its result on the UI thread while the Controller lives.
  void run_job(Job job, std::function<void(std::optional<std::any>, QString)> done);
  double now() const;
  void show_status(const QString& message, bool progress);
  void refuse_start(const QString& message, const QString& reason, std::optional<int> control, const QString& stage);
  void begin_recording();
  void connect_slow(int generation);
  void launch(std::optional<service::backend::LiveToken> token, const std::shared_ptr<TokenSlot>& slot);
  void give_back(const service::backend::LiveToken& token, int account_generation);
  std::shared_ptr<live_edit::PracticeBox> practice_editor();
  QString failure_app() const;
  void unchecked_shadow(const QString& stage, std::optional<int> control);
  void record_insertion_failure(const QString& stage, std::optional<int> control, const QString& reason);
  QString field_note(std::optional<int> control, bool failed = false);
  void note_failed_control(const live_edit::Region* region, const QString& stage, std::optional<int> control);
  void health_count(const QString& code);
  void enable_copy();
  void refresh_account_after_usage(int account_generation);
  void refresh_cost(double last, bool finished);
  void reader_busy();
  // The reader engine on this Controller's collaborators (controller_reader.cpp).
  ReaderView* build_reader_view();
  // The grab of a whole screen that the reader and the assistant share: the views' own, else the
  // toolkit's (controller_reader.cpp).
  std::function<QImage(QScreen*)> screen_grabber() const;
  void build_tray();
  // The assistant's binding and its shortcut (controller_assistant.cpp).
  void build_assistant();
  void configure_assistant_shortcut();

  ControllerOptions options_;
  std::shared_ptr<Clock> clock_;
  std::shared_ptr<Liveness> alive_;
  std::shared_ptr<TokenSlots> token_slots_;
  std::shared_ptr<TokenSlot> token_slot_;  // the current dictation's pending token
  Phase shown_phase_ = Phase::IDLE;
  bool start_by_automation_ = true;  // the start's dry run opened a UI Automation region
  bool quitting_ = false;
  bool cleaned_ = false;
};

}  // namespace vesk::app
