// The reader controller end to end on the simulated desktop: the chord, the capture before any
// surface, pointer questions and their identities, picks to text (the practice passage and the real
// lanes on a word processor's document), the speech pump with audio arriving in any order, failure
// and retry, cancel with late answers, read-aloud translation, word timings under the voice, the card's
// screen, the skip-unrelated filter against an in-process function (approved text appended in page
// order as the voice reaches it, its note on the card, its 30 s silence, its one end row), voice
// previews, and close with a session that hangs.
#include "reader/reader.h"

#include "core/clock.h"
#include "core/log.h"
#include "platform/sim/chromium_page.h"
#include "reader/reader_voices.h"
#include "records/languages.h"
#include "core/wav_pcm.h"
#include "reader_client_fixture.h"
#include "reader_desktop.h"
#include "support/https_server.h"
#include "support/manual_tasks.h"
#include "support/temp_dir.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QGuiApplication>
#include <QScreen>
#include <QThread>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>

namespace vesk::reader {
namespace {

using test::qs;
using test::us;

// Builds signed 16-bit mono audio at 24 kHz: 24 samples per millisecond, two bytes each, so
// pcm_ms(200) is 4800 samples or 9600 bytes. The cast to a whole sample count comes before the
// doubling, which keeps the length even for a fractional ms.
QByteArray pcm_ms(double ms) {
  QByteArray out(static_cast<qsizetype>(ms * 24.0) * 2, '\0');
  // Sets the low byte of each little-endian sample, so every sample is 40 rather than pure
  // silence.
  for (qsizetype i = 0; i + 1 < out.size(); i += 2) out[i] = 40;
  return out;
}

// A media backend that plays nothing and reports nothing back. No chunk ends by itself: a test
// ends the one that plays by calling player->media_finished().
class SilentBackend : public MediaBackend {
 public:
  bool streaming() const override { return true; }
  bool can_clear_source() const override { return true; }
  void set_source(QIODevice* device) override { source = device; }
  void play() override {}
  void pause() override {}
  void stop() override {}
  void clear_source() override { source = nullptr; }
  // With refuse_rate set, a speed change fails here, which is how a test drives the controller's
  // refused-speed path.
  bool set_rate(double) override { return !refuse_rate; }
  // Borrowed from the caller of set_source; this class does not delete it.
  QIODevice* source = nullptr;
  bool refuse_rate = false;
};

// Everything the surfaces and collaborators were asked, in order.
using Events = std::vector<QString>;

// A picker without a window. It records what it was told to draw and holds back the animation
// callbacks, so a test decides when a click or pick animation ends. The inherited on_hovered and
// on_picked are called by the tests in the place of the owner's mouse.
class FakePicker : public Picker {
 public:
  FakePicker(capture::MonitorSnapshot snap, Events* events) : snap_(std::move(snap)), events_(events) {}
  const capture::MonitorSnapshot& snapshot() const override { return snap_; }
  void show() override { events_->push_back("picker show"); }
  void show_hover(const std::vector<QRectF>& rects, bool rtl) override {
    hovers.push_back(rects);
    hover_rtl = rtl;
  }
  void show_range(const std::vector<QRectF>& rects, bool) override { ranges.push_back(rects); }
  // Keeps the callback instead of running it. What the controller does at the end of the animation
  // therefore waits for finish_animation().
  void play_click(const std::vector<QRectF>& rects, std::function<void()> then, bool) override {
    clicks.push_back(rects);
    thens.push_back(std::move(then));
  }
  void play_pick(std::function<void()> then) override { thens.push_back(std::move(then)); }
  void hide_for_extraction() override { hidden = true; }
  // Dropping the callbacks means a finish_animation() after a cancel runs nothing, just as an
  // animation that was cut short would not report its end.
  void dispose() override {
    disposed = true;
    thens.clear();  // never called after dispose
  }
  // Runs the held callbacks as if their animations had ended. The list is moved out first because
  // a callback may dispose this picker, and dispose() clears thens, which would otherwise happen
  // in the middle of the loop.
  void finish_animation() {
    auto pending = std::move(thens);
    thens.clear();
    for (auto& then : pending) then();
  }
  std::vector<std::vector<QRectF>> hovers, ranges, clicks;
  std::vector<std::function<void()>> thens;
  bool hover_rtl = false;
  bool hidden = false;
  bool disposed = false;

 private:
  capture::MonitorSnapshot snap_;
  // Points at the fixture's list, shared with the card and the target and capture functions, so
  // that calls to different collaborators can be compared in one order.
  Events* events_;
};

// A card without a window. Most setters overwrite one field, so a test sees the latest value;
// phases and notes grow instead, so a test can check that something was shown exactly once or not
// at all.
class FakeCard : public Card {
 public:
  explicit FakeCard(Events* events) : events_(events) {}
  void set_content(const std::optional<ReaderContent>& c) override { content = c; }
  void set_translation_available(bool a) override { translation_available = a; }
  void set_output_language(const std::optional<QString>& code) override { output = code; }
  void set_voice(const QString& v) override { voice = v; }
  void set_text_visible(bool) override {}
  void set_speed(double rate) override { speed = rate; }
  // Stored as "phase" or "phase: message", for example "success" or "error: " followed by the
  // sentence shown.
  void set_phase(ReaderPhase p, const QString& message) override {
    phases.push_back(phase_text(p) + (message.isEmpty() ? QString() : ": " + message));
  }
  void set_sentence(const QString& text) override { sentence = text; }
  void set_word(int index) override { word = index; }
  void set_audio_level(double level) override { audio = level; }
  void set_waiting(bool w) override { waiting = w; }
  void show_note(const QString& text) override { notes.push_back(text); }
  void begin_translation_reveal() override { reveals++; }
  void cancel_translation_reveal() override {}
  void place_on_screen(QScreen* s) override { screen = s; }
  void show() override { shown = true; }
  void hide() override {
    shown = false;
    events_->push_back("card hide");
  }
  // Holds the callback as the real animation would; the card counts as retiring until a test calls
  // dismissed().
  void dismiss(std::function<void()> finished) override { dismissed = std::move(finished); }
  void destroy() override { destroyed = true; }
  std::optional<ReaderContent> content;
  std::optional<QString> output;
  bool translation_available = false;
  QString voice, sentence;
  // Starts at a value the controller does not report, so a level that was never set can be told
  // from a real one.
  double speed = 0, audio = -1;
  // The controller sends -1 for "no word", so -2 here means set_word was not called yet.
  int word = -2, reveals = 0;
  bool waiting = false, shown = false, destroyed = false;
  std::vector<QString> phases, notes;
  QScreen* screen = nullptr;
  std::function<void()> dismissed;

 private:
  Events* events_;
};

// The tour's practice passage, answering for itself at any point it claims.
class FakePassage : public PracticePassage {
 public:
  // Records the point before answering, whether or not the passage claims it.
  bool claims(QPointF point) override {
    claimed.push_back(point);
    return claim;
  }
  // "hover" gives the clicked sentence with one rectangle, "read_from" the text from the click
  // onward, and any other kind no answer. The points are ignored, so the same texts come back
  // wherever the test clicks.
  std::optional<PracticeAnswer> query(const QString& kind, const std::vector<QPointF>&) override {
    kinds.push_back(kind);
    if (kind == "hover") return PracticeAnswer{head, {QRectF(110, 120, 80, 20)}, true, false};
    if (kind == "read_from") return PracticeAnswer{whole, {}, true, false};
    return std::nullopt;
  }
  bool claim = true;
  QString head, whole;
  std::vector<QPointF> claimed;
  std::vector<QString> kinds;
};

// The arguments of one speech request, copied so that they can be checked after the job has gone.
// The cancel event is shared with the controller, so a later cancel shows up in a stored call too.
struct SpeechCall {
  QString text, language, voice;
  int generation = 0;
  CancelEventPtr cancel;
  GeminiTTS::PartialCallback partial;
};

// The fixture replaces the slow or visible collaborators by fakes and leaves the controller and
// the player real. Speech and extraction jobs are queued in jobs and run when a test asks, on the
// test's own thread, which makes every arrival order repeatable. Time for the controller is a
// manual clock that moves when a test moves it.
class ReaderControllerTest : public test::ReaderDesktopTest {
 protected:
  void SetUp() override {
    test::ReaderDesktopTest::SetUp();
    settings.reader_enabled = true;
    usage = std::make_unique<records::Usage>(data.file("usage.json"));
    stats = std::make_unique<records::Stats>(data.file("stats.json"));
    // The player shares the manual clock with the controller, so both agree on the time.
    player = new ReaderPlayer(&backend, {}, nullptr, clock);
    passage = std::make_shared<FakePassage>();
  }
  // The controller goes before the player because its options hold a bare pointer to it. Objects
  // scheduled with deleteLater are then deleted at once, while the simulated desktop still exists;
  // without the explicit call they could outlive the base class's teardown.
  void TearDown() override {
    if (controller) controller->close();
    controller.reset();
    delete player;
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    test::ReaderDesktopTest::TearDown();
  }

  // At a pixel ratio of 1.0 with the origin at (0, 0), logical and physical coordinates are the
  // same numbers, so tests can use one set of points for clicks, crops and windows.
  capture::MonitorSnapshot snapshot() const {
    capture::MonitorSnapshot snap;
    snap.image = QImage(1200, 900, QImage::Format_RGB32);
    snap.logical_geometry = QRect(0, 0, 1200, 900);
    snap.physical_geometry = {0, 0, 1200, 900};
    snap.dpr = 1.0;
    snap.screen_name = snapshot_screen.isEmpty() ? QGuiApplication::primaryScreen()->name() : snapshot_screen;
    return snap;
  }

  // The default collaborators. A test takes this value, replaces single entries and passes it to
  // make(). The lambdas capture the fixture, and settings is passed by address, so a field the
  // test changes after make() is what the controller reads next.
  ReaderController::Options options() {
    ReaderController::Options o;
    o.key = [] { return QStringLiteral("token"); };
    o.settings = &settings;
    o.usage = usage.get();
    o.stats = stats.get();
    // Logs its call, so that a test can prove the target is looked up before the capture, and the
    // capture made before a picker exists.
    o.target = [this] {
      events.push_back("target");
      platform::Target t;
      t.hwnd = window;
      t.rect = target_rect;
      return t;
    };
    o.capture = [this](const platform::Target&) {
      events.push_back("capture");
      // Thrown after the call is logged: a failed capture still counts as asked.
      if (capture_fails) throw capture::CaptureError(capture::NO_SCREEN);
      return snapshot();
    };
    o.accessibility = std::make_shared<accessibility::ReaderAccessibility>();
    // Stands in for the speech service. It runs when the queued job runs, not when the controller
    // asks, so a request still in jobs is not yet in speech.
    o.tts = [this](const QString&, const QString& text, const QString& voice, const QString& language, int generation,
                   const CancelEventPtr& cancel, const UsageCallback&, const GeminiTTS::PartialCallback& partial) {
      SpeechCall call{text, language, voice, generation, cancel, partial};
      {
        // The lock covers the append alone. speech_answer runs outside it and may therefore call
        // spoken() or speech_count(), which take the same non-recursive mutex.
        std::lock_guard lock(speech_mutex);
        speech.push_back(call);
      }
      if (speech_answer) return speech_answer(call);
      TTSChunk chunk;
      chunk.pcm = pcm_ms(200);
      chunk.metadata = Json{{"sample_rate", 24000}};
      // The generation is handed back with the audio; the controller uses generations to tell a
      // current reading's answers from an abandoned one's.
      chunk.generation = generation;
      return chunk;
    };
    o.player = player;
    o.selector_factory = [this](const PickerRequest& request) {
      events.push_back("picker");
      // picker is the newest one, which the tests click in; pickers keeps the earlier ones alive
      // so their disposal can still be checked.
      picker = std::make_shared<FakePicker>(request.snapshot, &events);
      pickers.push_back(picker);
      return picker;
    };
    o.overlay_factory = [this](bool) {
      events.push_back("card");
      card = std::make_shared<FakeCard>(&events);
      return card;
    };
    // Queues without running. The size of jobs is thus the number of requests in flight, which
    // several tests assert.
    o.work = [this](Job job) { jobs.push_back(std::move(job)); };
    o.status = [this](const QString& text) { statuses.push_back(text); };
    o.keyboard_language = [] { return QStringLiteral("en-US"); };
    o.practice = [this]() -> std::optional<std::pair<std::shared_ptr<PracticePassage>, os::Hwnd>> {
      // With no passage the pick goes through the accessibility lanes or vision instead.
      if (!practice_on) return std::nullopt;
      return std::make_pair(std::static_pointer_cast<PracticePassage>(passage), window);
    };
    // Counts up in place of random ids: the first is thirty-one zeros and a 1, padded to 32
    // characters, so ids are unique within a test and have a known length.
    o.random_hex = [this] { return QString("%1").arg(++ids, 32, 10, QChar('0')); };
    o.clock = clock;
    // Scheduled tasks run on the same manual clock, so tasks->advance(20.0) lets twenty seconds of
    // timeouts pass without waiting.
    o.scheduler = tasks;
    return o;
  }

  void make(ReaderController::Options o) { controller = std::make_unique<ReaderController>(std::move(o)); }
  void make() { make(options()); }

  // Handling one queued event may post another, for example an answer that leads to a signal, so a
  // single pass would not be enough to let a chain settle.
  static void flush() {
    for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
  }
  // Runs the queued job at `at` (0 = oldest) and delivers its answers.
  void run_job(std::size_t at = 0) {
    // A failed assertion here returns from this helper alone; the calling test goes on.
    ASSERT_LT(at, jobs.size());
    Job job = std::move(jobs[at]);
    // Taken out before it runs, because delivering its answers may queue further jobs. What jobs
    // holds afterwards is exactly the work still open.
    jobs.erase(jobs.begin() + static_cast<long>(at));
    job();
    flush();
  }
  // Runs the oldest speech job whose text is `text`.
  std::size_t speech_count() {
    // Counts the requests that reached the fake, without those still waiting in jobs.
    std::lock_guard lock(speech_mutex);
    return speech.size();
  }
  template <class Pred>
  bool wait_for(Pred pred) {
    // Waits up to five seconds of real time, for worker threads and sockets that the manual clock
    // does not govern. It handles events between checks, since answers from other threads arrive
    // as events on this one, but it runs no queued jobs. On a timeout it returns false, so callers
    // wrap it in an assertion.
    QElapsedTimer timer;
    timer.start();
    while (!pred()) {
      if (timer.elapsed() > 5000) return false;
      QCoreApplication::processEvents();
      QThread::msleep(2);
    }
    return true;
  }

  // Starts a reading and picks the point (300, 120) on the practice passage, whose answers are the
  // head and then the whole text.
  void read_practice(const QString& head, const QString& whole) {
    // Stays on after this helper, so a later start in the same test is answered by the passage
    // too.
    practice_on = true;
    passage->head = head;
    passage->whole = whole;
    ASSERT_TRUE(controller->start());
    // Stands for a click. The flush that follows delivers the passage's answers, so on return the
    // text is split into chunks and the first speech requests are in jobs.
    picker->on_picked(ReaderPick{PickKind::point, QPoint(300, 120), std::nullopt, std::nullopt});
    flush();
  }

  // Delivers every queued job, then lets the chunk that plays end.
  void play_on() {
    while (!jobs.empty()) run_job();
    // The silent backend reports no end, so the end of the chunk is told to the player by hand.
    // Running the jobs first matters: the next chunk's audio is there when this one ends.
    player->media_finished();
    flush();
  }

  // A browser page in the target window: its paragraphs in a "main" region, and the point at the
  // middle of the first paragraph's first character.
  QPoint add_page(const std::vector<std::u16string>& paragraphs) {
    sim::ChromiumPageSpec spec;
    spec.title = u"Daily paper";
    spec.rect = {0, 0, 1200, 900};
    std::vector<sim::PageNode> nodes;
    for (const auto& text : paragraphs) nodes.push_back(sim::page_paragraph({text}));
    spec.body = {sim::page_container(u"main", nodes)};
    const sim::NodePtr page = sim::add_chromium_page(*desk, root, spec);
    QPoint at;
    desk->edit([&] {
      // Finds the paragraph by its text, taking the first match, so the first paragraph's words
      // must not occur earlier in the page's text.
      const auto first = page->spec.text->value.find(paragraphs.front());
      // Read inside edit(), the desktop's own access, because other threads may be walking the
      // same nodes. Dereferencing assumes the character has a rectangle, that is, that it is on
      // screen.
      const auto& box = *page->spec.text->char_rects.at(first);
      at = QPoint(static_cast<int>(box.left + box.width / 2), static_cast<int>(box.top + box.height / 2));
    });
    return at;
  }

  // Skipping unrelated text on, in the browser, with sessions that ask `server`'s function and
  // judge `lookahead` paragraphs ahead of the voice. A reply line may take a minute, so only the
  // test decides when a session hears nothing.
  ReaderController::Options filtered(test::HttpsServer& server, int lookahead = filter::LOOKAHEAD) {
    auto o = options();
    // Changes the fixture's settings as well as the options, so the filter stays on for the rest
    // of the test.
    settings.reader_skip_unrelated = true;
    // Availability, the setting and a browser as the target process are the conditions the tests
    // supply before they expect a session.
    o.filter_available = [] { return true; };
    o.process_of = [](os::Hwnd) { return QStringLiteral("chrome.exe"); };
    const QString url = QString::fromStdString(server.url("/functions/v1/reader-filter"));
    o.filter_factory = [url, lookahead](filter::FilterSession::Emit emit_callback, CancelEventPtr cancel) {
      filter::FilterSession::Options fo;
      fo.emit_ = std::move(emit_callback);
      fo.cancel = std::move(cancel);
      // Real HTTP against the in-process server, so these tests cover the reply parsing and the
      // session's threads, and must wait with wait_for instead of a flush.
      fo.transport = std::make_shared<filter::HttpTransport>(url, [] { return service::Headers{}; }, 60.0,
                                                             filter::IDLE_REUSE, test::reader_client());
      fo.lookahead = lookahead;
      return std::make_shared<filter::FilterSession>(fo);
    };
    return o;
  }

  // The texts in the order the requests ran, which is the page's order only if the test ran the
  // jobs from the front.
  QStringList spoken() {
    std::lock_guard lock(speech_mutex);
    QStringList out;
    for (const auto& call : speech) out << call.text;
    return out;
  }

  // Declared before usage and stats, and so destroyed after them, since their files lie in this
  // directory.
  test::TempDataDir data;
  records::Settings settings;
  std::unique_ptr<records::Usage> usage;
  std::unique_ptr<records::Stats> stats;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<test::ManualTasks<ManualClock>> tasks = std::make_shared<test::ManualTasks<ManualClock>>(clock);
  SilentBackend backend;
  // A bare pointer because the fixture deletes it at a fixed place in TearDown, after the
  // controller.
  ReaderPlayer* player = nullptr;
  std::unique_ptr<ReaderController> controller;
  // Replaced at each start. Check an older picker through pickers.
  std::shared_ptr<FakePicker> picker;
  std::vector<std::shared_ptr<FakePicker>> pickers;
  std::shared_ptr<FakeCard> card;
  std::shared_ptr<FakePassage> passage;
  bool practice_on = false;
  bool capture_fails = false;
  QString snapshot_screen;  // empty: the primary screen
  os::Rect target_rect{0, 0, 1200, 900};
  std::deque<Job> jobs;
  // Guards speech, which the speech function fills on whichever thread runs the job.
  std::mutex speech_mutex;
  std::vector<SpeechCall> speech;
  // Looked up when a job runs, so a test can change it between two jobs. Empty means 200 ms of
  // good audio.
  std::function<TTSChunk(const SpeechCall&)> speech_answer;
  Events events;
  std::vector<QString> statuses;
  int ids = 0;
};

TEST_F(ReaderControllerTest, StartRefusesWhenOffOrUncapturedAndCapturesBeforeAnySurface) {
  make();
  // Changed after make(): the switch is read at each start, not once at construction.
  settings.reader_enabled = false;
  EXPECT_FALSE(controller->start());
  EXPECT_EQ(statuses.back(), DISABLED);
  // A reader that is switched off looks up no target and takes no picture.
  EXPECT_TRUE(events.empty());

  settings.reader_enabled = true;
  capture_fails = true;
  EXPECT_FALSE(controller->start());
  EXPECT_EQ(statuses.back(), CAPTURE_FAILED);
  EXPECT_EQ(controller->session().phase(), ReaderPhase::idle);
  // A refused start opens no generation, so it leaves nothing behind that a later answer could
  // belong to.
  EXPECT_EQ(controller->session().generation(), 0);
  EXPECT_FALSE(picker);

  // A first reading leaves its card up in "error"; the next start hides it before the capture.
  capture_fails = false;
  practice_on = true;
  ASSERT_TRUE(controller->start());
  picker->on_picked(ReaderPick{PickKind::point, QPoint(300, 120), std::nullopt, std::nullopt});
  flush();
  picker->finish_animation();  // no text at the point: the strip goes to vision, which is not there
  ASSERT_EQ(controller->session().phase(), ReaderPhase::error);
  // Cleared so that the list below holds the second start alone.
  events.clear();
  ASSERT_TRUE(controller->start());
  // The order is the point: the old card leaves the screen before the picture is taken, or it
  // would be in the picture, and the new picker exists after the capture for the same reason.
  const Events expected{"card hide", "target", "capture", "picker", "picker show"};
  EXPECT_EQ(events, expected);
  // Still the first reading's card. The second start has made a picker but no card, as the events
  // above show.
  EXPECT_TRUE(card->destroyed);
  EXPECT_EQ(controller->session().phase(), ReaderPhase::selecting);
  EXPECT_EQ(controller->extraction_generation(), controller->session().generation());
}

TEST_F(ReaderControllerTest, TheChordFollowsThePhase) {
  make();
  ASSERT_TRUE(controller->toggle());  // idle: start
  ASSERT_EQ(controller->session().phase(), ReaderPhase::selecting);
  const int request = controller->pointer_request();
  EXPECT_TRUE(controller->toggle());  // selecting: cancel
  EXPECT_EQ(controller->session().phase(), ReaderPhase::idle);
  // One generation for the start and one for the cancel; the second makes answers to the first
  // stale.
  EXPECT_EQ(controller->session().generation(), 2);
  // The cancel also moves on the pointer question's identity, so a hover answer on its way no
  // longer matches.
  EXPECT_EQ(controller->pointer_request(), request + 1);
  EXPECT_TRUE(pickers.front()->disposed);

  read_practice("One sentence here. ", "One sentence here. Two follows.");
  ASSERT_EQ(controller->session().phase(), ReaderPhase::buffering);
  // The chord reports false here: while audio is being fetched there is neither a selection to
  // cancel nor a voice to pause.
  EXPECT_FALSE(controller->toggle());  // buffering: nothing
  EXPECT_EQ(controller->session().phase(), ReaderPhase::buffering);
  // The first chunk's audio arrives and playing begins, which is what makes the next two chords
  // pause and resume.
  run_job();
  ASSERT_EQ(controller->session().phase(), ReaderPhase::reading);
  EXPECT_TRUE(controller->toggle());
  EXPECT_EQ(controller->session().phase(), ReaderPhase::paused);
  EXPECT_TRUE(controller->toggle());
  EXPECT_EQ(controller->session().phase(), ReaderPhase::reading);
  EXPECT_FALSE(controller->preview("Kore", "en-US")) << "no preview while a reading is active";
}

TEST_F(ReaderControllerTest, ThePracticePassageAnswersHeadThenRestAndNeverOpensAFilter) {
  int filters = 0;
  auto o = options();
  settings.reader_skip_unrelated = true;
  // Each condition for opening a filter is met here, so the count of zero below is due to the
  // practice passage and nothing else.
  o.filter_available = [] { return true; };
  o.filter_factory = [&](filter::FilterSession::Emit, CancelEventPtr) -> std::shared_ptr<filter::FilterSession> {
    ++filters;
    return nullptr;
  };
  o.process_of = [](os::Hwnd) { return QStringLiteral("chrome.exe"); };
  make(std::move(o));
  read_practice("The clicked sentence. ", "The clicked sentence. The next one follows it. And a last.");
  EXPECT_EQ(filters, 0);
  ASSERT_TRUE(controller->content());
  EXPECT_EQ(controller->content()->source(), ReaderSource::point);
  EXPECT_EQ(controller->content()->text(), "The clicked sentence. The next one follows it. And a last.");
  // Both of the passage's answers came in the one flush, so no more text is expected.
  EXPECT_FALSE(controller->awaiting_rest());
  ASSERT_GE(jobs.size(), 1u);
  run_job();
  ASSERT_GE(speech_count(), 1u);
  EXPECT_EQ(spoken().front(), "The clicked sentence. ") << "the first request carries the clicked sentence";
  // The head became a chunk of its own. Had it been joined with the following sentence, the voice
  // would start later, after a longer request.
  EXPECT_EQ(spoken().front(), controller->chunks().front().text);
  // The point went through the passage as global logical points, head by "hover".
  EXPECT_EQ(passage->kinds, (std::vector<QString>{"read_from", "hover"}));
  // The card sits on the picker's monitor; the click animation's end disposes that picker.
  ASSERT_TRUE(card);
  EXPECT_EQ(card->screen, QGuiApplication::primaryScreen());
  ASSERT_FALSE(picker->clicks.empty());
  picker->finish_animation();
  EXPECT_TRUE(picker->disposed);
  // The controller has let go of its picker; the one checked above is alive through the fixture's
  // pointer.
  EXPECT_EQ(controller->selection(), nullptr);
}

TEST_F(ReaderControllerTest, ThePumpKeepsTwoInFlightOneAheadAndPlaysInOrder) {
  make();
  read_practice("", "First paragraph here.\n\nSecond paragraph here.\n\nThird paragraph here.");
  ASSERT_EQ(controller->chunks().size(), 3u);
  ASSERT_EQ(jobs.size(), 2u) << "chunks 0 and 1 at once, chunk 2 not before chunk 1 plays";
  // Chunk 1's audio comes first: it waits as the successor, and nothing plays yet.
  run_job(1);
  EXPECT_EQ(controller->session().phase(), ReaderPhase::buffering);
  EXPECT_TRUE(controller->completed().count(1));
  // Chunk 1 has its audio, and still chunk 2 is not requested: the limit counts from the chunk
  // that plays, not from the number of free slots.
  EXPECT_EQ(jobs.size(), 1u);
  run_job(0);
  EXPECT_EQ(controller->session().phase(), ReaderPhase::reading);
  EXPECT_EQ(controller->playing_index(), 0);
  EXPECT_EQ(card->sentence, controller->chunks()[0].text);
  EXPECT_EQ(jobs.size(), 0u) << "still at most one chunk past the one playing";
  player->media_finished();
  flush();
  EXPECT_EQ(controller->playing_index(), 1);
  // Chunk 1 now plays, which moves the window on by one and lets chunk 2 be requested.
  ASSERT_EQ(jobs.size(), 1u);
  run_job();
  // Two chunks end in a row: the first call ends chunk 1 and lets chunk 2 play, whose audio is
  // already there, and the second ends chunk 2.
  player->media_finished();
  player->media_finished();
  flush();
  EXPECT_EQ(controller->session().phase(), ReaderPhase::success);
  EXPECT_EQ(card->phases.back(), "success");
  // The order of the requests as the test ran them, 1, 0, 2, while the playing order was 0, 1, 2.
  EXPECT_EQ(spoken(), (QStringList{"Second paragraph here.\n\n", "First paragraph here.\n\n", "Third paragraph here."}));
  // Every spoken chunk is booked once as completed speech usage, and read as statistics.
  int rows = 0;
  for (const auto& [id, row] : usage->rows().items()) {
    EXPECT_EQ(row["category"], "tts");
    EXPECT_EQ(row["status"], "completed");
    ++rows;
  }
  EXPECT_EQ(rows, 3);
  EXPECT_EQ(stats->rows().size(), 3u);

  // Replay restarts at chunk 0 under a new generation and drops the old one's answers.
  const int before = controller->session().generation();
  controller->replay();
  EXPECT_EQ(controller->session().generation(), before + 1);
  EXPECT_EQ(controller->session().phase(), ReaderPhase::buffering);
  EXPECT_EQ(controller->floor_index(), 0);
  // Chunks 0 and 1 are requested anew, the same opening as in a first reading.
  EXPECT_EQ(jobs.size(), 2u);
}

TEST_F(ReaderControllerTest, AFailedPrefetchFailsAtThePlayingChunkAndRetryRestartsThere) {
  make();
  read_practice("", "Aa one.\n\nBb two.\n\nCc three.\n\nDd four.");
  ASSERT_EQ(controller->chunks().size(), 4u);
  // Audio for chunks 0 and 1. Chunk 0 plays, and its end below moves the voice to chunk 1 and
  // releases the request for chunk 2.
  run_job();
  run_job();
  player->media_finished();
  flush();
  run_job();  // chunk 2
  player->media_finished();
  flush();
  ASSERT_EQ(controller->playing_index(), 2);
  ASSERT_EQ(jobs.size(), 1u);
  speech_answer = [](const SpeechCall&) -> TTSChunk {
    // The message is provider text that must stay out of the diagnostics; the code "upstream" is
    // what selects the sentence to show.
    TTSStreamError error("provider said something private", QStringLiteral("upstream"), 502);
    error.request_id = QStringLiteral("6f1c1d9e-0b7a-4c55-9a51-1d5f0f0b2c11");
    throw error;
  };
  run_job();  // chunk 3 fails while chunk 2 plays
  EXPECT_EQ(controller->session().phase(), ReaderPhase::error);
  ASSERT_TRUE(controller->failed_chunk());
  // Chunk 3 failed, but the reading stopped at chunk 2, so chunk 2 is recorded: a retry from chunk
  // 3 would skip the part of chunk 2 that was not heard.
  EXPECT_EQ(*controller->failed_chunk(), 2);
  EXPECT_EQ(statuses.back(), tts_message("upstream"));
  EXPECT_EQ(card->phases.back(), "error: " + tts_message("upstream"));
  const QByteArray diagnostics = test::read_bytes(data.file("reader-diagnostics.jsonl"));
  EXPECT_TRUE(diagnostics.contains("\"event\": \"playback_failed\", \"component\": \"reader_tts\""));
  // The diagnostics keep both numbers, the chunk whose request failed and the one that was
  // playing, as the two differ for a prefetch.
  EXPECT_TRUE(diagnostics.contains("\"chunk\": 3, \"playing_chunk\": 2"));
  // Neither the provider's wording nor any part of it around this word may reach the file.
  EXPECT_FALSE(diagnostics.contains("private"));

  // A code without a fixed sentence shows the controller's own; retry restarts at chunk 2.
  speech_answer = nullptr;
  const int generation = controller->session().generation();
  controller->retry();
  EXPECT_EQ(controller->session().generation(), generation + 1);
  EXPECT_EQ(controller->floor_index(), 2);
  // Chunks 2 and 3, the failed one and the one after the restart point; chunks 0 and 1 are not
  // asked for again.
  ASSERT_EQ(jobs.size(), 2u);
  run_job();
  EXPECT_EQ(spoken().back(), "Cc three.\n\n");
  EXPECT_EQ(controller->session().phase(), ReaderPhase::reading);
}

TEST_F(ReaderControllerTest, UncodedFailuresAndRefusedSpeedsShowFixedSentences) {
  make();
  read_practice("", "Only one sentence.");
  // An exception that carries no code. Its text is not shown; the fixed sentence below stands in
  // for it.
  speech_answer = [](const SpeechCall&) -> TTSChunk { throw std::runtime_error("socket text"); };
  run_job();
  EXPECT_EQ(statuses.back(), SPEECH_UNAVAILABLE);
  EXPECT_EQ(controller->session().phase(), ReaderPhase::error);

  speech_answer = nullptr;
  controller->retry();
  run_job();
  ASSERT_EQ(controller->session().phase(), ReaderPhase::reading);
  settings.reader_speed = 1.0;
  backend.refuse_rate = true;
  controller->set_speed(1.5);
  // The setting keeps its old value when the player refuses the new one, so a speed that cannot be
  // applied is not saved.
  EXPECT_EQ(settings.reader_speed, 1.0);
  EXPECT_EQ(controller->session().phase(), ReaderPhase::error);
  EXPECT_EQ(statuses.back(), "Windows could not apply that reading speed.");
  backend.refuse_rate = false;
  controller->retry();
  controller->set_speed(1.5);
  EXPECT_EQ(settings.reader_speed, 1.5);
}

TEST_F(ReaderControllerTest, CancelDropsEveryAnswerInFlightButBooksLateAudioAsCancelled) {
  make();
  practice_on = true;
  passage->head = "Some text to read. ";
  ASSERT_TRUE(controller->start());
  // Two hovers: only the newer question's answer is shown.
  picker->on_hovered(QPoint(100, 100));
  // Asked before the first answer is delivered. Both answers arrive in the flush, and the first is
  // dropped because its question is no longer the newest.
  picker->on_hovered(QPoint(120, 100));
  flush();
  EXPECT_EQ(picker->hovers.size(), 1u);

  passage->whole = "Some text to read. And more of it.";
  picker->on_picked(ReaderPick{PickKind::point, QPoint(300, 120), std::nullopt, std::nullopt});
  flush();
  ASSERT_EQ(jobs.size(), 2u);  // the head and the rest
  // Pointer answers in flight at the cancel are dropped too.
  const auto hovers = picker->hovers.size();
  picker->on_hovered(QPoint(130, 100));
  EXPECT_TRUE(controller->cancel());
  flush();
  EXPECT_EQ(picker->hovers.size(), hovers);
  // The queued jobs still run after the cancel, as a request already sent would. The speech fake
  // answers both, and the controller must discard the audio but keep the account of it.
  run_job();
  run_job();
  EXPECT_EQ(controller->session().phase(), ReaderPhase::idle);
  EXPECT_FALSE(controller->content());
  EXPECT_TRUE(controller->chunks().empty());
  EXPECT_TRUE(speech.front().cancel->is_set());
  // Two requests were answered, so two rows exist. Late audio is booked although nobody hears it,
  // with a status that tells it from a completed reading.
  ASSERT_EQ(usage->rows().size(), 2u);
  for (const auto& [id, row] : usage->rows().items()) EXPECT_EQ(row["status"], "cancelled");
  EXPECT_EQ(stats->rows().size(), 0u) << "abandoned audio is not a reading";
  // The card retires with its animation and is deleted once it ends.
  ASSERT_TRUE(card->dismissed);
  EXPECT_EQ(controller->retiring_overlays(), 1u);
  // Plays the end of the dismiss animation. Until then the controller must keep the card alive,
  // although its reading is over.
  card->dismissed();
  EXPECT_EQ(controller->retiring_overlays(), 0u);
  EXPECT_TRUE(card->destroyed);
}

TEST_F(ReaderControllerTest, TranslationWorksTwoSentencesAheadAndPlaceholdersBlockSpeech) {
  // Filled as translation jobs run, so its size is the number of translations answered, not
  // requested.
  std::vector<std::pair<QString, QString>> asked;  // (part id, text)
  auto o = options();
  o.translator = [&](const text::translation::TextUnit& unit, const QString& target, const QString&,
                     const CancelEventPtr&) {
    asked.push_back({unit.id, unit.text});
    text::translation::TranslationResult result;
    result.request_id = "r" + unit.id;
    result.target_language = target;
    // The spaces around the answer are deliberate: the chunk texts checked below have none, so the
    // controller must trim them.
    result.units = {{unit.id, " [" + target + "] " + unit.text.trimmed() + " "}};
    return result;
  };
  make(std::move(o));
  practice_on = true;
  passage->whole = "First one. Second one. Third one.";
  ASSERT_TRUE(controller->start());
  // The language is set between the start and the pick, so the text that arrives is translated
  // from its first sentence on.
  controller->set_output_language(QStringLiteral("fr-FR"));  // before any sentence: only recorded
  picker->on_picked(ReaderPick{PickKind::point, QPoint(300, 120), std::nullopt, std::nullopt});
  flush();
  ASSERT_EQ(controller->chunks().size(), 3u);
  // Each sentence gets its chunk at once, with an empty text until its translation arrives.
  // Indexes are thereby fixed before any answer, and answers may come in any order.
  for (const auto& chunk : controller->chunks()) EXPECT_TRUE(chunk.text.isEmpty());
  ASSERT_EQ(jobs.size(), 2u) << "two sentences translated at once";
  run_job(1);  // the second sentence answers first
  EXPECT_EQ(speech_count(), 0u) << "the first placeholder blocks all speech";
  EXPECT_EQ(asked.size(), 1u);
  // The queue now holds the first sentence and the third. The next run_job(0) therefore answers
  // the first.
  ASSERT_EQ(jobs.size(), 2u) << "the third goes out once one of the first two answered";
  run_job(0);  // the first sentence
  ASSERT_EQ(controller->chunks()[0].text, "[fr-FR] First one.");
  EXPECT_EQ(controller->chunks()[1].text, "[fr-FR] Second one.");
  EXPECT_EQ(asked.size(), 2u);
  // Speech of chunk 0 is in the target language; the third sentence's translation is queued.
  bool spoke = false;
  // Running a job may queue another, so the loop goes on until translation and speech have both
  // run dry. No chunk is ended here, so the voice stays on the first one.
  while (!jobs.empty()) {
    run_job();
    spoke = spoke || speech_count() > 0;
  }
  ASSERT_TRUE(spoke);
  EXPECT_EQ(spoken().front(), "[fr-FR] First one.");
  EXPECT_EQ(speech.front().language, "fr-FR");
  EXPECT_EQ(asked.size(), 3u);
  // Each translated part is booked as translation usage under its request id.
  EXPECT_TRUE(usage->rows().contains("translate-r0"));
  // The fake's request ids are "r" and the part's id, which counts from 0, so the second sentence
  // is booked as translate-r1.
  EXPECT_EQ(usage->rows()["translate-r1"]["status"], "completed");
}

TEST_F(ReaderControllerTest, ASwitchWhilePausedRestartsTheSentenceHeldPaused) {
  auto o = options();
  o.translator = [](const text::translation::TextUnit& unit, const QString& target, const QString&,
                    const CancelEventPtr&) {
    text::translation::TranslationResult result;
    result.request_id = "t" + unit.id;
    // The answer holds the part's id, so a spoken text tells which sentence it came from: "Hola 1"
    // is the second sentence.
    result.units = {{unit.id, "Hola " + unit.id}};
    (void)target;
    return result;
  };
  make(std::move(o));
  read_practice("", "First sentence here.\n\nSecond sentence here.");
  // Audio for both chunks, so that the voice can move on to chunk 1 without a wait.
  run_job();
  run_job();
  player->media_finished();
  flush();
  ASSERT_EQ(controller->playing_index(), 1);
  controller->pause();
  ASSERT_EQ(controller->session().phase(), ReaderPhase::paused);
  const int extraction = controller->extraction_generation();
  controller->open_language_chooser();
  controller->set_output_language(QStringLiteral("es-ES"));
  // The controller leaves "paused" while it fetches the new audio; the pause has to be remembered
  // apart from the phase and applied again at the end.
  EXPECT_EQ(controller->session().phase(), ReaderPhase::buffering);
  // Unchanged: a new language reuses the text already extracted and does not read the screen
  // again.
  EXPECT_EQ(controller->extraction_generation(), extraction);
  EXPECT_EQ(card->phases.back(), QString("buffering: Translating to ") + records::languages::english_name("es-ES") + "…");
  EXPECT_EQ(controller->floor_index(), 1) << "the anchor sentence, nothing before it";
  ASSERT_EQ(jobs.size(), 1u) << "only the anchor sentence and after";
  run_job();  // its translation
  run_job();  // its speech
  EXPECT_EQ(spoken().back(), "Hola 1");
  EXPECT_EQ(controller->session().phase(), ReaderPhase::paused) << "held paused as the owner left it";
}

TEST_F(ReaderControllerTest, ATranslationFailureStopsWithItsSentence) {
  auto o = options();
  o.translator = [](const text::translation::TextUnit&, const QString&, const QString&,
                    const CancelEventPtr&) -> text::translation::TranslationResult {
    // Thrown from the job, where the controller must turn it into its own fixed sentence.
    throw text::translation::TranslationError(QStringLiteral("invalid_response"));
  };
  make(std::move(o));
  practice_on = true;
  passage->whole = "Only one.";
  ASSERT_TRUE(controller->start());
  controller->set_output_language(QStringLiteral("de-DE"));
  picker->on_picked(ReaderPick{PickKind::point, QPoint(300, 120), std::nullopt, std::nullopt});
  flush();
  run_job();
  EXPECT_EQ(controller->session().phase(), ReaderPhase::error);
  EXPECT_EQ(statuses.back(), TRANSLATION_FAILED);
  ASSERT_EQ(usage->rows().size(), 1u);
  // A failed translation is booked too, under its own category, so failed attempts do not
  // disappear from the usage.
  EXPECT_EQ(usage->rows().begin().value()["status"], "failed");
  EXPECT_EQ(usage->rows().begin().value()["category"], "translation");
  // The text stays: choosing the original language reads on untranslated.
  controller->set_output_language(std::nullopt);
  EXPECT_EQ(controller->session().phase(), ReaderPhase::buffering);
  EXPECT_EQ(controller->chunks().front().text, "Only one.");
}

TEST_F(ReaderControllerTest, PointPickOnTheDocumentReadsFromTheClickedSentenceThroughTheLanes) {
  sim::TextLayout layout{100, 100, 8, 20, 1, true};
  // The first paragraph is 58 characters long, so wrapping at 60 leaves it on one line and the
  // click can be computed from the character width alone.
  layout.wrap = 60;
  sim::add_word_document(*desk, root, {0, 0, 1200, 900},
                         {u"Intro words here. The clicked one starts here. It goes on.", u"Next paragraph."}, layout);
  make();
  ASSERT_TRUE(controller->start());
  // "The" of the second sentence: the 19th character, on the first line.
  const QPoint at(100 + 18 * 8 + 4, 100 + 10);
  picker->on_hovered(at);
  // The lanes answer from their own threads, so the hover needs a wait where the practice passage
  // needs a flush.
  ASSERT_TRUE(wait_for([&] { return !picker->hovers.empty(); }));
  EXPECT_FALSE(picker->hovers.front().empty());
  picker->on_picked(ReaderPick{PickKind::point, at, std::nullopt, std::nullopt});
  // The content appears first with the clicked part and grows when the rest comes, so both
  // conditions are needed before the text is checked.
  ASSERT_TRUE(wait_for([&] { return controller->content().has_value() && !controller->awaiting_rest(); }));
  EXPECT_TRUE(controller->content()->text().startsWith("The clicked one starts here."));
  EXPECT_TRUE(controller->content()->text().contains("Next paragraph."));
  // The sentence before the clicked one belongs to the same paragraph and is still left out.
  EXPECT_FALSE(controller->content()->text().contains("Intro"));
  ASSERT_FALSE(jobs.empty());
  run_job();
  EXPECT_TRUE(spoken().front().startsWith("The clicked one starts here."));
}

TEST_F(ReaderControllerTest, ARegionOverAWindowOfPixelsIsReadFromItsCropAndNamedLeavesAsText) {
  std::vector<CaptureFrame> seen;
  auto o = options();
  o.visual = [&](const QString&, const std::vector<CaptureFrame>& frames, int, const CancelEventPtr&,
                 const UsageCallback&, const VisualReader::PartialCallback&) -> ReaderContent {
    seen = frames;
    return ReaderContent("Text drawn on the canvas.", ReaderSource::visual, true, "en-US");
  };
  make(std::move(o));
  // The target window exposes no children: its only name is its title, "Viewer".
  const auto pick_region = [&] {
    ASSERT_TRUE(controller->start());
    // With a pixel ratio of 1.0 the crop from x = 200, 200 wide, covers the physical pixels 200 to
    // 400, the bounds checked further down.
    const CaptureFrame frame = capture::crop(picker->snapshot(), QRectF(200, 200, 200, 100));
    picker->on_picked(ReaderPick{PickKind::region, std::nullopt, std::nullopt, frame});
    flush();
    // The extraction is queued at the end of the pick animation, not at the pick.
    picker->finish_animation();
    ASSERT_EQ(jobs.size(), 1u) << "the region's extraction";
    run_job();
    // Two outcomes are possible: a queued vision reading if no text was found, or the content
    // itself if the leaves gave some.
    ASSERT_TRUE(wait_for([&] { return !jobs.empty() || controller->content().has_value(); }));
  };
  pick_region();
  ASSERT_EQ(jobs.size(), 1u) << "the title is no text: the crop goes to the vision reading";
  EXPECT_EQ(card->phases.back(), QString("extracting: ") + READING_SCREEN);
  run_job();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen.front().physical_rect.left, 200);
  EXPECT_EQ(seen.front().physical_rect.right, 400);
  ASSERT_TRUE(controller->content());
  EXPECT_EQ(controller->content()->source(), ReaderSource::visual);
  EXPECT_EQ(controller->content()->text(), "Text drawn on the canvas.");

  // A window that shows named leaves over the region is read from them, as before.
  controller->cancel();
  // Anything the cancelled reading left would be counted by the assertion on one job in the second
  // pick.
  jobs.clear();
  seen.clear();
  sim::ElementSpec label;
  // Inside the picked region, which spans (200, 200) to (400, 300). The button below it starts at
  // y = 262, so the two are read as two lines, top to bottom.
  label.rect = {250, 240, 350, 260};
  label.name = u"Quarterly report";
  label.control_type = os::UIA_TextControlTypeId;
  desk->add_element(root, label);
  sim::ElementSpec button;
  button.rect = {250, 262, 350, 280};
  button.name = u"Open";
  button.control_type = os::UIA_ButtonControlTypeId;
  desk->add_element(root, button);
  pick_region();
  ASSERT_TRUE(controller->content());
  EXPECT_EQ(controller->content()->source(), ReaderSource::accessible);
  EXPECT_EQ(controller->content()->text(), "Quarterly report\nOpen");
  EXPECT_TRUE(seen.empty()) << "no vision reading";
}

TEST_F(ReaderControllerTest, ARegionPickWithoutItsFrameEndsWithNoReadableText) {
  make();
  ASSERT_TRUE(controller->start());
  // The last member, the frame, is missing as well as the point, so neither the lanes nor vision
  // have anything to work on.
  picker->on_picked(ReaderPick{PickKind::region, std::nullopt, std::nullopt, std::nullopt});
  flush();
  picker->finish_animation();
  EXPECT_TRUE(jobs.empty()) << "nothing to extract and no crop to read";
  // This ends in an error at once, without a job, so the card does not stay in "extracting".
  EXPECT_EQ(controller->session().phase(), ReaderPhase::error);
  EXPECT_EQ(statuses.back(), NO_TEXT_THERE);
  EXPECT_EQ(card->phases.back(), QString("error: ") + NO_TEXT_THERE);
}

TEST_F(ReaderControllerTest, AVisionHeadIsSpokenFirstAndAFailedRestEndsAfterItSayingWhy) {
  std::function<void(const VisualReader::PartialCallback&)> stream;
  bool fail = false;
  auto o = options();
  o.visual = [&](const QString&, const std::vector<CaptureFrame>& frames, int, const CancelEventPtr&,
                 const UsageCallback&, const VisualReader::PartialCallback& partial) -> ReaderContent {
    EXPECT_EQ(frames.size(), 1u);
    // No sentence is complete yet, so nothing can be spoken from this. The next partial completes
    // the first sentence, and the unfinished second one is held back.
    partial("One sentence only");
    partial("One sentence only. And a second");
    // Thrown after the partials: the head has already been taken over when the failure arrives.
    if (fail) throw VisualReaderError("no");
    return ReaderContent("One sentence only. And a second one.", ReaderSource::visual, false, "en-US");
  };
  make(std::move(o));
  practice_on = true;
  passage->whole = "";  // no text at the point: the strip goes to vision
  fail = true;
  ASSERT_TRUE(controller->start());
  picker->on_picked(ReaderPick{PickKind::point, QPoint(300, 120), std::nullopt, std::nullopt});
  flush();
  picker->finish_animation();
  EXPECT_TRUE(picker->hidden);
  EXPECT_EQ(card->phases.back(), QString("extracting: ") + READING_SCREEN);
  run_job();  // the vision job: head, then a failure
  ASSERT_TRUE(controller->content());
  // Just the finished sentence. "And a second" was received too, but it was never completed and so
  // is not read.
  EXPECT_EQ(controller->content()->text(), "One sentence only.");
  EXPECT_EQ(controller->session().phase(), ReaderPhase::buffering);
  run_job();  // the head's speech
  player->media_finished();
  flush();
  // The reading counts as a success because something was read, and the card's message says why it
  // ends there.
  EXPECT_EQ(controller->session().phase(), ReaderPhase::success);
  EXPECT_EQ(card->phases.back(), QString("success: ") + VISION_FAILED);
  EXPECT_EQ(statuses.back(), VISION_FAILED);
}

TEST_F(ReaderControllerTest, AFilterNotOfferedClosesAndAnEndAfterCancelIsBookedOnce) {
  filter::FilterSession::Emit emit_event;
  std::shared_ptr<filter::FilterSession> session;
  auto o = options();
  settings.reader_skip_unrelated = true;
  o.filter_available = [] { return true; };
  // Mixed case on purpose: a session is opened all the same, so process names must be compared
  // without regard to case.
  o.process_of = [](os::Hwnd) { return QStringLiteral("MSEdge.EXE"); };
  o.filter_factory = [&](filter::FilterSession::Emit emit_callback, CancelEventPtr cancel) {
    // Kept so that the test can send the controller events as though the session had. It is
    // overwritten for each new session and so belongs to the latest one.
    emit_event = emit_callback;
    filter::FilterSession::Options fo;
    // The session's own events go nowhere. The end that is booked below can then come from the
    // test's call and from nothing else.
    fo.emit_ = [](const QString&, const Json&) {};
    fo.cancel = cancel;
    fo.url = "http://127.0.0.1:9/functions/v1/reader-filter";
    fo.headers = [] { return service::Headers{}; };
    session = std::make_shared<filter::FilterSession>(fo);
    return session;
  };
  make(std::move(o));
  ASSERT_TRUE(controller->start());
  // A click the lanes answer (the window holds no text): the session opened, the walk gives nothing.
  picker->on_picked(ReaderPick{PickKind::point, QPoint(300, 120), std::nullopt, std::nullopt});
  // Checked without a flush: the session opens during the pick itself, before the lanes have
  // answered.
  ASSERT_TRUE(session);
  ASSERT_TRUE(emit_event);
  ASSERT_TRUE(wait_for([&] { return controller->filter_session() == nullptr; })) << "not offered: closed";
  EXPECT_TRUE(card->notes.empty()) << "no text at the click: no note";

  // A used session's end that arrives as its reading is cancelled.
  controller->cancel();
  ASSERT_TRUE(controller->start());
  practice_on = false;
  picker->on_picked(ReaderPick{PickKind::point, QPoint(300, 120), std::nullopt, std::nullopt});
  ASSERT_TRUE(controller->filter_session());
  // Sent before the cancel but delivered in the flush after it, which is the race meant here. The
  // calls were made and cost something, so the row must survive the cancel.
  emit_event("end", Json{{"status", "cancelled"}, {"reason", "closed"}, {"calls", 2}, {"cost", 0.25}});
  controller->cancel();
  flush();
  // The end of a session that was cancelled is still booked, once.
  int ends = 0;
  for (const auto& [id, row] : usage->rows().items()) {
    if (row["category"] == "reader_filter") {
      ++ends;
      EXPECT_EQ(row["model"], "tallowby-ai/vab");
      // The prefix "filter-" is 7 characters and the id from random_hex is 32.
      EXPECT_EQ(QString::fromStdString(id).size(), 7 + 32);
      EXPECT_TRUE(QString::fromStdString(id).startsWith("filter-"));
    }
  }
  EXPECT_EQ(ends, 1);
}

// The function judges each paragraph: everything but adverts belongs with the clicked one.
void judge_all(test::Exchange& ex, const std::function<void(int)>& asked = {}) {
  // Answers as the real function does, one JSON line per paragraph while the stream is open, then
  // a closing line with the totals. asked runs on the server's thread before the verdict is sent.
  const auto body = json::parse(ex.request().body);
  ex.begin_stream(200, "application/x-ndjson");
  for (const json::Json& p : (*body)["paragraphs"]) {
    if (asked) asked(p["i"].get<int>());
    const bool keep = !QString::fromStdString(p["text"].get<std::string>()).startsWith("Advert");
    ex.ndjson(json::Json{{"i", p["i"]}, {"read", keep}}.dump());
  }
  // An empty line between the verdicts and the totals, which the session has to pass over without
  // taking it for an error.
  ex.ndjson("");
  ex.ndjson(json::Json{{"reading", "r1"}, {"calls", (*body)["paragraphs"].size()}, {"cost_usd", 0.001}, {"stop", nullptr}}
                .dump());
  ex.end();
}

TEST_F(ReaderControllerTest, TheFilterAppendsApprovedTextInPageOrderAsTheVoiceReachesIt) {
  test::HttpsServer server;
  // Atomic because the test's thread writes it and the server's thread reads it.
  std::atomic<int> voice_at{0};  // the candidate the voice has reached, as the test moves it
  std::mutex mutex;
  std::vector<std::pair<int, int>> asked;  // (paragraph, where the voice was when it was asked)
  server.route("POST", "/functions/v1/reader-filter", [&](test::Exchange& ex) {
    judge_all(ex, [&](int paragraph) {
      std::lock_guard lock(mutex);
      asked.push_back({paragraph, voice_at.load()});
    });
  });
  const QPoint at = add_page({u"Intro text. More intro here.", u"Story one goes on.", u"Advert buy now.", u"Story two ends it."});
  // With a look-ahead of one, the session has to stop after the first approval and wait for the
  // voice, which makes the order of judging visible.
  make(filtered(server, 1));  // one approved paragraph ahead of the voice at most
  ASSERT_TRUE(controller->start());
  picker->on_picked(ReaderPick{PickKind::point, at, std::nullopt, std::nullopt});
  ASSERT_TRUE(wait_for([&] { return controller->content() && controller->content()->text().contains("Story one"); }));
  ASSERT_TRUE(controller->filter_session());
  EXPECT_TRUE(controller->filter_session()->used());
  EXPECT_EQ(controller->content()->text(), "Intro text. More intro here.\nStory one goes on.")
      << "the clicked paragraph's rest, then the first approved paragraph";
  {
    std::lock_guard lock(mutex);
    // Paragraph 0 is the clicked one and is not judged. Paragraph 1 was asked while the voice was
    // still at 0, and its approval used up the look-ahead.
    EXPECT_EQ(asked, (std::vector<std::pair<int, int>>{{1, 0}}));
  }

  // The voice reaches the approved paragraph: the session hears it and judges the next ones.
  int story = -1;
  // The chunk that holds the approved paragraph is looked up by text, since how the first
  // paragraph is divided decides its index.
  for (std::size_t i = 0; i < controller->chunks().size(); ++i)
    if (controller->chunks()[i].text.contains("Story one")) story = static_cast<int>(i);
  ASSERT_GT(story, 0);
  // The guard bounds the loop, so a controller that stops moving fails the assertion below instead
  // of hanging the test.
  for (int guard = 0; controller->playing_index() < story && guard < 20; ++guard) {
    while (!jobs.empty()) run_job();
    // Set just before the call that moves the voice on to the story. Any request that the move
    // sets off is then recorded with 1, and one that went out too early with 0.
    if (controller->playing_index() == story - 1) voice_at = 1;
    player->media_finished();
    flush();
  }
  ASSERT_EQ(controller->playing_index(), story);
  ASSERT_TRUE(wait_for([&] { return !controller->filter_pending(); })) << "the session's end arrives";
  {
    std::lock_guard lock(mutex);
    // Paragraph 2 is the advert. A refused paragraph does not fill the look-ahead, so paragraph 3
    // is judged as well without the voice moving again.
    EXPECT_EQ(asked, (std::vector<std::pair<int, int>>{{1, 0}, {2, 1}, {3, 1}}))
        << "nothing judged past the look-ahead before the voice got there";
  }
  EXPECT_EQ(controller->content()->text(), "Intro text. More intro here.\nStory one goes on.\nStory two ends it.");
  EXPECT_TRUE(card->notes.empty());

  // Read to the end: every chunk is spoken once, in the order of the page, and the reading ends.
  for (int guard = 0; controller->session().phase() != ReaderPhase::success && guard < 20; ++guard) play_on();
  EXPECT_EQ(controller->session().phase(), ReaderPhase::success);
  // Holds only if the chunks cover the whole text, line breaks included, with no gap, repeat or
  // change of order.
  EXPECT_EQ(spoken().join(QString()), controller->content()->text());
  // The end is booked once however many paragraphs were judged.
  int ends = 0;
  for (const auto& [id, row] : usage->rows().items()) {
    if (row["category"] != "reader_filter") continue;
    ++ends;
    EXPECT_EQ(row["status"], "completed");
  }
  EXPECT_EQ(ends, 1);
}

TEST_F(ReaderControllerTest, AFailingFilterReadsEverythingAndSaysSoOnTheCard) {
  test::HttpsServer server;
  // Each request fails, so the session has no verdict to go on.
  server.route("POST", "/functions/v1/reader-filter", [](test::Exchange& ex) { ex.respond(503, R"({"code": "busy"})"); });
  const QPoint at = add_page({u"Intro text. More intro here.", u"Advert buy now.", u"Story one goes on."});
  make(filtered(server));
  ASSERT_TRUE(controller->start());
  picker->on_picked(ReaderPick{PickKind::point, at, std::nullopt, std::nullopt});
  ASSERT_TRUE(wait_for([&] { return controller->content() && !controller->filter_pending(); }));
  // Exactly one note, although more than one paragraph was left unjudged.
  EXPECT_EQ(card->notes, (std::vector<QString>{filter::NOTE}));
  // Without verdicts the advert is read as well: a failure of the filter must not lose text of the
  // page.
  EXPECT_EQ(controller->content()->text(), "Intro text. More intro here.\nAdvert buy now.\nStory one goes on.");
}

TEST_F(ReaderControllerTest, AFilterSilentForThirtySecondsWhileTheVoiceWaitsEndsTheReading) {
  test::HttpsServer server;
  struct Gates {
    std::mutex mutex;
    std::condition_variable cv;
    int open = 0;  // requests allowed to answer
    // Request n answers once open is at least n. The wait gives up after thirty seconds of real
    // time, so a test that stops early does not leave the server's thread blocked for good.
    void wait(int request) {
      std::unique_lock lock(mutex);
      cv.wait_for(lock, std::chrono::seconds(30), [&] { return open >= request; });
    }
    void let(int requests) {
      {
        // The lock is released before the notification, so that a woken thread does not have to
        // wait for it again.
        std::lock_guard lock(mutex);
        open = requests;
      }
      cv.notify_all();
    }
    // gates is declared after server and so destroyed before it. Opening all gates here frees a
    // handler that still waits, which the server's own end would otherwise have to wait for.
    ~Gates() { let(1 << 20); }  // before the server goes
  } gates;
  std::atomic<int> requests{0};
  server.route("POST", "/functions/v1/reader-filter", [&](test::Exchange& ex) {
    // The count includes the request itself, so the first waits for let(1) and the second for
    // let(2), which this test does not call.
    gates.wait(++requests);
    judge_all(ex);
  });
  const QPoint at = add_page({u"Intro text. More intro here.", u"Advert buy now.", u"Story one goes on."});
  make(filtered(server));
  ASSERT_TRUE(controller->start());
  picker->on_picked(ReaderPick{PickKind::point, at, std::nullopt, std::nullopt});
  ASSERT_TRUE(wait_for([&] { return controller->content() && controller->content()->text().contains("More intro"); }));
  ASSERT_TRUE(wait_for([&] { return requests.load() == 1; }));
  // The voice reads all it has and waits for the session, which is still judging.
  for (int guard = 0; !card->waiting && guard < 20; ++guard) play_on();
  // The voice has run out of text while the session still owes verdicts. The phase stays
  // "reading", because more text may follow.
  ASSERT_TRUE(card->waiting);
  EXPECT_EQ(controller->session().phase(), ReaderPhase::reading);
  ASSERT_TRUE(controller->filter_pending());

  // Manual time: twenty of the thirty seconds pass at once, and the session must still be open.
  tasks->advance(20.0);
  EXPECT_TRUE(controller->filter_pending());
  // A batch is answered (the advert, not read): the wait starts again from that answer.
  gates.let(1);
  // A second request proves that the session has dealt with the first answer. Moving the clock
  // before that could count the silence from the wrong moment.
  ASSERT_TRUE(wait_for([&] { return requests.load() == 2; }));  // after the answer was handed on
  flush();
  tasks->advance(29.5);
  EXPECT_TRUE(controller->filter_pending()) << "49.5 s after the voice began to wait, 29.5 s after the answer";
  EXPECT_EQ(controller->session().phase(), ReaderPhase::reading);
  // 29.5 + 0.6 = 30.1 s since the last answer, just over the limit. The two steps enclose it from
  // both sides.
  tasks->advance(0.6);
  EXPECT_FALSE(controller->filter_pending());
  EXPECT_EQ(controller->filter_session(), nullptr);
  EXPECT_EQ(controller->session().phase(), ReaderPhase::success) << "it ends after what was read";
  // The story had no verdict when the session was given up, and it is not read.
  EXPECT_EQ(controller->content()->text(), "Intro text. More intro here.");
}

TEST_F(ReaderControllerTest, WordTimingsFollowTheVoiceForThePlayingChunkAndItsNeighbours) {
  settings.reader_word_alignment = true;
  // A queue apart from jobs, so that the counts of speech requests are not changed by alignment
  // work.
  std::deque<Job> alignment_jobs;
  QStringList aligned;
  auto o = options();
  o.alignment_work = [&](Job job) { alignment_jobs.push_back(std::move(job)); };
  o.aligner = [&](const QString&, const QString& text, const QByteArray&, const Json&, const CancelEventPtr&,
                  const UsageCallback&) {
    aligned << text;
    // Word index, start and end in milliseconds. A position of 150 falls in word 1 and 250 in word
    // 2. The same three words are returned for each chunk.
    return std::vector<alignment::Timing>{{0, 0, 100}, {1, 100, 200}, {2, 200, 300}};
  };
  make(std::move(o));
  read_practice("", "Aa one two.\n\nBb three four.\n\nCc five six.\n\nDd seven eight.");
  ASSERT_EQ(controller->chunks().size(), 4u);
  const auto run_alignment = [&](std::size_t at) {
    ASSERT_LT(at, alignment_jobs.size());
    Job job = std::move(alignment_jobs[at]);
    alignment_jobs.erase(alignment_jobs.begin() + static_cast<long>(at));
    job();
    flush();
  };
  run_job();
  run_job();
  ASSERT_EQ(controller->playing_index(), 0);
  ASSERT_EQ(alignment_jobs.size(), 2u) << "the playing chunk's audio and the next one's";
  // The player's signal is sent by hand, as the silent backend reports no positions: chunk 0, 150
  // ms in.
  emit player->media_position(0, 150);
  EXPECT_EQ(card->word, -1) << "no timings yet";
  run_alignment(1);  // the next chunk's timings arrive first: kept, nothing shown
  EXPECT_EQ(card->word, -1);
  EXPECT_TRUE(controller->word_timings().count(1));
  run_alignment(0);
  // No new position was sent. The controller remembers the last one, 150 ms, and applies the
  // timings to it as soon as they arrive.
  EXPECT_EQ(card->word, 1) << "the word under the voice at once";
  emit player->media_position(0, 250);
  EXPECT_EQ(card->word, 2);
  emit player->media_position(1, 50);
  EXPECT_EQ(card->word, 2) << "a position of a chunk that is not playing";

  // The next chunk: its sentence with no word, then its own timings.
  player->media_finished();
  flush();
  ASSERT_EQ(controller->playing_index(), 1);
  EXPECT_EQ(card->sentence, controller->chunks()[1].text);
  // Cleared with the change of sentence; otherwise word 2 of the old sentence would be marked in
  // the new one.
  EXPECT_EQ(card->word, -1);
  emit player->media_position(1, 50);
  // The timings kept since before this chunk began are used now, with no further request.
  EXPECT_EQ(card->word, 0);
  run_job();  // chunk 2's audio: its alignment goes out, one past the playing chunk
  ASSERT_EQ(alignment_jobs.size(), 1u);
  run_alignment(0);
  EXPECT_EQ(aligned, (QStringList{controller->chunks()[1].text, controller->chunks()[0].text, controller->chunks()[2].text}))
      << "each chunk's audio aligned once, in the order the jobs ran";
  // Two chunks on, the first chunk's timings are dropped.
  player->media_finished();
  flush();
  ASSERT_EQ(controller->playing_index(), 2);
  // Chunk 0 is two behind the voice and outside the range that is kept, so the table does not grow
  // with the length of the reading.
  EXPECT_FALSE(controller->word_timings().count(0));
  EXPECT_TRUE(controller->word_timings().count(2));

  // With word alignment off, no word is marked.
  settings.reader_word_alignment = false;
  // 150 ms would mark word 1, since chunk 2 has its timings. The setting is read at each position,
  // so switching it off takes effect in the middle of a chunk.
  emit player->media_position(2, 150);
  EXPECT_EQ(card->word, -1);
}

TEST_F(ReaderControllerTest, TheCardOpensOnThePickersScreenElseOnTheTargetsScreen) {
  const QList<QScreen*> screens = QGuiApplication::screens();
  ASSERT_GE(screens.size(), 2) << "the test programs start with two screens";
  QScreen* second = screens[1];
  make();
  practice_on = true;
  passage->whole = "Some text to read.";
  struct Case {
    const char* what;
    QString snapshot;
    os::Rect target;
    QScreen* screen;
  };
  // Physical pixels of the second monitor, (1920, 0) to (3840, 1080) at 150 %, whichever way they
  // are measured: from the monitor or from the screen's logical origin.
  const os::Rect on_second{2900, 100, 3800, 700};
  // Each case sets the picker's monitor and the window's place against each other, so the result
  // shows which of the two decided.
  for (const Case& c : std::vector<Case>{
           {"the picker's monitor, though the window lies on the other", second->name(), {0, 0, 1200, 900}, second},
           {"the picker's own screen", screens[0]->name(), on_second, screens[0]},
           {"a picker monitor that has gone: the target window's screen", "\\\\.\\DISPLAY9", on_second, second},
       }) {
    SCOPED_TRACE(c.what);
    snapshot_screen = c.snapshot;
    // Each start sees the window on the first screen. The case's own rectangle is put in
    // afterwards, so a position remembered from the start would choose the wrong screen in the
    // last case.
    target_rect = {0, 0, 1200, 900};
    ASSERT_TRUE(controller->start());
    target_rect = c.target;  // where the window is by the time the card opens
    picker->on_picked(ReaderPick{PickKind::point, QPoint(300, 120), std::nullopt, std::nullopt});
    flush();
    ASSERT_TRUE(card);
    EXPECT_EQ(card->screen, c.screen);
    EXPECT_TRUE(card->shown);
    controller->cancel();
    // Speech jobs of the cancelled reading, dropped so that they do not run in the next case.
    jobs.clear();
  }
}

TEST_F(ReaderControllerTest, TwoQuickPreviewsPlayOnlyTheSecondAndCacheIt) {
  std::vector<std::tuple<QString, QString, QString>> states;
  make();
  speech_answer = [](const SpeechCall& call) {
    TTSChunk chunk;
    chunk.pcm = pcm_ms(1000);
    chunk.metadata = Json{{"sample_rate", 24000}};
    chunk.generation = call.generation;
    return chunk;
  };
  QObject receiver;  // the connection ends with the test's own state
  QObject::connect(controller.get(), &ReaderController::preview_state, &receiver,
                   [&](const QString& v, const QString& l, const QString& s) { states.push_back({v, l, s}); });
  // Returns true for an accepted request; the audio itself is still in the queue.
  EXPECT_TRUE(controller->preview("Kore", "en-US"));
  EXPECT_TRUE(controller->active());
  EXPECT_FALSE(controller->start()) << "no reading while a preview plays";
  EXPECT_TRUE(controller->preview("Puck", "en-US"));
  ASSERT_EQ(jobs.size(), 2u);
  run_job(0);  // the first preview's late audio is dropped
  // The late audio is not written to the cache either, although it would have been usable.
  EXPECT_FALSE(QFile::exists(fixed_voice_preview_path("Kore", "en-US")));
  run_job(0);
  EXPECT_TRUE(QFile::exists(fixed_voice_preview_path("Puck", "en-US")));
  using S = std::tuple<QString, QString, QString>;
  // The first voice goes to "idle" before the second shows "loading", so no two voices are marked
  // as busy together, and the late audio adds no state.
  const std::vector<S> expected{S{"Kore", "en-US", "loading"}, S{"Kore", "en-US", "idle"}, S{"Puck", "en-US", "loading"},
                                S{"Puck", "en-US", "playing"}};
  EXPECT_EQ(states, expected);
  // One row for two requests: the replaced preview is not booked.
  ASSERT_EQ(usage->rows().size(), 1u);
  EXPECT_EQ(usage->rows().begin().value()["category"], "preview");
  player->media_finished();
  flush();
  EXPECT_EQ(std::get<2>(states.back()), "idle");
  EXPECT_FALSE(controller->active());
  // Heard again: from the cache, with no request.
  EXPECT_TRUE(controller->preview("Puck", "en-US"));
  EXPECT_TRUE(jobs.empty());
  EXPECT_EQ(std::get<2>(states.back()), "playing");
  // Still the two requests from before; the third preview made none.
  EXPECT_EQ(speech.size(), 2u);
}

TEST_F(ReaderControllerTest, SecondsOfAudioCountTwentyFourKilohertzForMissingOrBadRates) {
  // 48000 bytes are 24000 samples of two bytes, one second at 24 kHz.
  const QByteArray second(48000, '\0');
  EXPECT_DOUBLE_EQ(ReaderController::pcm_seconds(second, Json{{"sample_rate", 24000}}), 1.0);
  // No object, no entry, zero, a string, a negative number and a boolean. The boolean matters
  // because a loose conversion would read true as a rate of 1.
  for (const Json& bad : {Json(), Json::object(), Json{{"sample_rate", 0}}, Json{{"sample_rate", "x"}},
                          Json{{"sample_rate", -5}}, Json{{"sample_rate", true}}})
    EXPECT_DOUBLE_EQ(ReaderController::pcm_seconds(second, bad), 1.0) << bad.dump();
  // A valid rate is respected: the same bytes at twice the rate last half as long.
  EXPECT_DOUBLE_EQ(ReaderController::pcm_seconds(second, Json{{"sample_rate", 48000}}), 0.5);
}

TEST_F(ReaderControllerTest, CloseAfterAFilterOpenedStaysWithinItsBound) {
  filter::FilterSession::Emit emit_event;
  std::shared_ptr<filter::FilterSession> session;
  auto o = options();
  settings.reader_skip_unrelated = true;
  o.filter_available = [] { return true; };
  o.process_of = [](os::Hwnd) { return QStringLiteral("chrome.exe"); };
  o.filter_factory = [&](filter::FilterSession::Emit emit_callback, CancelEventPtr cancel) {
    emit_event = emit_callback;
    filter::FilterSession::Options fo;
    // Unlike a session with silenced events, this one reports straight to the controller, so its
    // events may arrive while the controller closes.
    fo.emit_ = emit_callback;
    fo.cancel = cancel;
    fo.url = "http://127.0.0.1:9/functions/v1/reader-filter";
    fo.headers = [] { return service::Headers{}; };
    session = std::make_shared<filter::FilterSession>(fo);
    return session;
  };
  make(std::move(o));
  ASSERT_TRUE(controller->start());
  controller->cancel();
  QElapsedTimer timer;
  timer.start();
  controller->close();
  // Real time, in milliseconds: 1000 + 1800 + 500 = 3300 at most for the close.
  EXPECT_LT(timer.elapsed(), 1000 + 3 * 600 + 500);
  // Leaves the pointer empty, so TearDown does not close the controller a second time.
  controller.reset();
}

TEST_F(ReaderControllerTest, TheFirstHostedSpeechRequestOfAPointReadCarriesTheClickedSentence) {
  test::HttpsServer server;
  std::mutex mutex;
  std::vector<json::Json> bodies;
  server.route("POST", "/functions/v1/tts", [&](test::Exchange& ex) {
    {
      // The handler runs on the server's side for each request, and two requests may be open at
      // once.
      std::lock_guard lock(mutex);
      bodies.push_back(json::Json::parse(ex.request().body));
    }
    ex.begin_stream(200, "text/event-stream", true, {{"X-Vesk-Request-Id", "6f1c1d9e-0b7a-4c55-9a51-1d5f0f0b2c12"}});
    // 9600 bytes are 4800 samples, 200 ms at 24 kHz, enough for a chunk to start playing.
    ex.sse(test::audio_event(QByteArray(9600, '\x05')));
    // The audio counts as complete through this event; the line after it ends the stream.
    ex.sse(R"({"event_type": "interaction.completed", "interaction": {"status": "completed"}})");
    ex.sse("[DONE]");
    ex.end();
  });
  GeminiTTS::Options tts;
  tts.url = QString::fromStdString(server.base_url()) + "/functions/v1/tts";
  // The key comes from the fixture's key function, and passes through the controller to the
  // header.
  tts.headers = [](const QString& key) { return service::Headers{{"Authorization", "Bearer " + key}}; };
  tts.transport = stream_interaction_over(test::reader_client());
  auto o = options();
  o.tts = speak_with(std::make_shared<GeminiTTS>(tts));
  // With real workers the jobs queue stays empty and run_job cannot be used; the test waits on the
  // server's record instead.
  o.work = nullptr;  // the controller's own reader workers
  make(std::move(o));
  read_practice("The clicked sentence. ", "The clicked sentence. Then the rest of the page.");
  ASSERT_TRUE(wait_for([&] {
    std::lock_guard lock(mutex);
    return bodies.size() >= 2;
  }));
  ASSERT_TRUE(wait_for([&] { return controller->session().phase() == ReaderPhase::reading; }));
  // The first request (chunk 0, the one playing) is the clicked sentence; the rest's request runs
  // beside it, so the two may reach the server in either order.
  EXPECT_EQ(controller->playing_index(), 0);
  EXPECT_EQ(controller->chunks().front().text, "The clicked sentence. ");
  std::lock_guard lock(mutex);
  // Searched for by its text instead of taken from the front, as the order of arrival is open.
  const auto first = std::find_if(bodies.begin(), bodies.end(),
                                  [](const json::Json& body) { return body["input"] == "The clicked sentence. "; });
  ASSERT_NE(first, bodies.end()) << bodies.front().dump() << bodies.back().dump();
  EXPECT_EQ((*first)["generation_config"]["speech_config"][0]["language"], "en-US");
  EXPECT_EQ((*first)["generation_config"]["speech_config"][0]["voice"], "Kore");
}

}  // namespace
}  // namespace vesk::reader
