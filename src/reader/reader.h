#pragma once
// The reader controller: one reading at a time, from the reader chord to its last sentence. It
// freezes the target's monitor, opens the picker over the frozen image, answers the picker's pointer
// questions from the UI Automation lanes (or the tour's practice passage for itself), turns the pick
// into text (UI Automation first, the hosted vision reading of a crop where the screen has no text),
// and speaks it chunk by chunk through one scheduler, with read-aloud translation, the skip-unrelated
// filter, voice previews and local usage records. No text is kept after a reading is cancelled.
//
// Everything here lives on the UI thread. Work runs on reader workers and comes back through the
// controller's mailbox with the identities it was started under (generation, request, token), and
// each answer is checked on arrival. The picker and the reader card are widgets of a library above
// this one; the controller drives them through the small `Picker` and `Card` interfaces below.

#include "core/cancel.h"
#include "core/clock.h"
#include "core/json.h"
#include "platform/win32.h"
#include "reader/reader_accessibility.h"
#include "reader/reader_alignment.h"
#include "reader/reader_audio.h"
#include "reader/reader_capture.h"
#include "reader/reader_filter.h"
#include "reader/reader_gemini.h"
#include "reader/reader_player.h"
#include "reader/reader_state.h"
#include "reader/reader_text_map.h"
#include "reader/reader_translation.h"
#include "records/stats.h"
#include "records/storage.h"
#include "records/usage.h"
#include "text/live_edit.h"
#include "text/translation.h"

#include <QObject>
#include <QPoint>
#include <QPointer>
#include <QRectF>
#include <QString>
#include <QTimer>

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

class QScreen;

namespace vesk::reader {

// The reader's sentences.
inline constexpr char DISABLED[] = "Screen reader is disabled in Settings.";
inline constexpr char CAPTURE_FAILED[] = "Vesk could not capture the selected monitor.";
inline constexpr char NO_TEXT_THERE[] = "There is no readable text there.";
inline constexpr char NO_TEXT_REGION[] = "There is no readable text in that region.";
inline constexpr char VISION_FAILED[] = "Vesk could not read that screen region. Try again.";
inline constexpr char SPEECH_UNAVAILABLE[] = "Speech is unavailable. Retry the current sentence.";
inline constexpr char TRANSLATION_FAILED[] = "Translation couldn't finish. Retry, or resume in the original language.";
inline constexpr char PREVIEW_UNAVAILABLE[] = "Voice preview is unavailable. Try again.";
inline constexpr char READING_SCREEN[] = "Reading the screen";
inline constexpr char PLAYBACK_FAILED_CODE[] = "audio_playback_failed";

inline constexpr int MAX_CONCURRENT_REQUESTS = 2;
inline constexpr int FILTER_SILENCE_MS = 30000;
inline constexpr double CLOSE_FILTERS_S = 1.0;
inline constexpr int SENTENCE_LIMIT = 300;
inline constexpr int RANGE_SIDE = 4;   // logical pixels added left and right of a dragged range's crop
inline constexpr int RANGE_BELOW = 8;  // ... and below it (LINE_ALLOWANCE above it)

// The picker as the controller drives it. Its events reach the controller through the callbacks,
// which the controller sets before `show`. `play_click` and `play_pick` call `then` after their
// animation, never after `dispose`.
class Picker {
 public:
  virtual ~Picker() = default;
  virtual const capture::MonitorSnapshot& snapshot() const = 0;
  virtual void show() = 0;
  virtual void show_hover(const std::vector<QRectF>& rects, bool rtl) = 0;
  virtual void show_range(const std::vector<QRectF>& rects, bool rtl) = 0;
  virtual void play_click(const std::vector<QRectF>& rects, std::function<void()> then, bool rtl) = 0;
  virtual void play_pick(std::function<void()> then) = 0;
  virtual void hide_for_extraction() = 0;
  virtual void dispose() = 0;

  std::function<void(QPoint)> on_hovered;
  std::function<void(QPoint, QPoint)> on_dragged;
  std::function<void(const ReaderPick&)> on_picked;
  std::function<void()> on_cancelled;
};

struct PickerRequest {
  capture::MonitorSnapshot snapshot;
  platform::Target target;
  bool highlight = false;
  std::vector<QRectF> highlight_rects;
  bool reduced_motion = false;
};
using PickerFactory = std::function<std::shared_ptr<Picker>(const PickerRequest&)>;

// The reader card as the controller drives it; its buttons reach the controller through the callbacks.
class Card {
 public:
  virtual ~Card() = default;
  virtual void set_content(const std::optional<ReaderContent>& content) = 0;
  virtual void set_translation_available(bool available) = 0;
  virtual void set_output_language(const std::optional<QString>& code) = 0;
  virtual void set_voice(const QString& voice) = 0;
  virtual void set_text_visible(bool visible) = 0;
  virtual void set_speed(double rate) = 0;
  virtual void set_phase(ReaderPhase phase, const QString& message) = 0;
  virtual void set_sentence(const QString& text) = 0;
  virtual void set_word(int index) = 0;
  virtual void set_audio_level(double level) = 0;
  virtual void set_waiting(bool waiting) = 0;
  virtual void show_note(const QString& text) = 0;
  virtual void begin_translation_reveal() = 0;
  virtual void cancel_translation_reveal() = 0;
  virtual void place_on_screen(QScreen* screen) = 0;
  virtual void show() = 0;
  virtual void hide() = 0;
  // Plays the dismissal and then calls `finished`.
  virtual void dismiss(std::function<void()> finished) = 0;
  // Deletes the widget; nothing is called afterwards.
  virtual void destroy() = 0;
  // Where the shared language chooser opens, and the card's screen (null when unknown).
  virtual QPoint chooser_anchor() const { return {}; }
  virtual QScreen* live_screen() const { return nullptr; }

  std::function<void()> on_previous, on_pause, on_resume, on_play, on_next, on_stop, on_language;
  std::function<void(double)> on_speed;
};
using CardFactory = std::function<std::shared_ptr<Card>(bool reduced_motion)>;

// The tour's practice passage: it answers the pointer questions for itself (global logical points).
struct PracticeAnswer {
  QString text;
  std::vector<QRectF> rects;  // global logical
  bool complete = true;
  bool rtl = false;
};
class PracticePassage {
 public:
  virtual ~PracticePassage() = default;
  virtual bool claims(QPointF point) = 0;
  // Throws when the passage's widget is gone.
  virtual std::optional<PracticeAnswer> query(const QString& kind, const std::vector<QPointF>& points) = 0;
};
using Practice = std::function<std::optional<std::pair<std::shared_ptr<PracticePassage>, os::Hwnd>>()>;

// The hosted calls, as the controller makes them (bound to the clients by default helpers below).
using Speak = std::function<TTSChunk(const QString& key, const QString& text, const QString& voice,
                                     const QString& language, int generation, const CancelEventPtr& cancel,
                                     const UsageCallback& usage, const GeminiTTS::PartialCallback& partial)>;
using See = std::function<ReaderContent(const QString& key, const std::vector<CaptureFrame>& frames, int generation,
                                        const CancelEventPtr& cancel, const UsageCallback& usage,
                                        const VisualReader::PartialCallback& partial)>;
using Align = std::function<std::vector<alignment::Timing>(const QString& key, const QString& text, const QByteArray& pcm,
                                                           const Json& metadata, const CancelEventPtr& cancel,
                                                           const UsageCallback& usage)>;
using Translate = std::function<text::translation::TranslationResult(
    const text::translation::TextUnit& unit, const QString& target, const QString& context,
    const CancelEventPtr& cancel)>;
using FilterFactory = std::function<std::shared_ptr<filter::FilterSession>(filter::FilterSession::Emit emit,
                                                                           CancelEventPtr cancel)>;
Speak speak_with(std::shared_ptr<GeminiTTS> tts);
See see_with(std::shared_ptr<VisualReader> visual);
Align align_with(std::shared_ptr<alignment::GeminiAlignment> aligner);
Translate translate_with(std::shared_ptr<text::translation::Translator> translator);

// A job for a reader worker.
using Job = std::function<void()>;
using Work = std::function<void(Job job)>;

// The default runner: one thread "Vesk reader worker" per job. Jobs hold only what they were given
// (never the controller); `close` waits for them within a bound and lets the rest end on their own.
class WorkerRunner {
 public:
  WorkerRunner();
  ~WorkerRunner();
  WorkerRunner(const WorkerRunner&) = delete;
  WorkerRunner& operator=(const WorkerRunner&) = delete;
  void run(Job job);
  // Waits up to `timeout` seconds for the jobs; true when none runs any more.
  bool close(double timeout);
  int running() const;

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

// Where workers post their answers: a call queued to the UI thread, or nothing once the controller
// is gone.
class Mailbox {
 public:
  explicit Mailbox(QObject* receiver) : receiver_(receiver) {}
  void post(std::function<void()> call);
  void close();

 private:
  std::mutex mutex_;
  QObject* receiver_;
};
using MailboxPtr = std::shared_ptr<Mailbox>;

class ReaderController : public QObject {
  Q_OBJECT
 public:
  struct Options {
    std::function<QString()> key;
    records::Settings* settings = nullptr;
    records::Usage* usage = nullptr;
    records::Stats* stats = nullptr;
    std::function<platform::Target()> target;
    std::function<capture::MonitorSnapshot(const platform::Target&)> capture;
    std::shared_ptr<accessibility::ReaderAccessibility> accessibility;
    See visual;
    std::function<void()> visual_warm;
    Speak tts;
    ReaderPlayer* player = nullptr;  // null: a new player, child of the controller
    PickerFactory selector_factory;
    CardFactory overlay_factory;
    // Text to chunks; empty: `split_reading`, and then the run splitter caps both first pieces at 550.
    std::function<std::vector<ReadingChunk>(const QString&)> split;
    Work work;            // empty: the controller's own runner
    Work alignment_work;  // empty: the same
    std::function<void(const QString&)> status;
    std::function<bool()> reduced_motion;
    std::function<QString()> keyboard_language;
    Align aligner;
    Translate translator;
    std::function<bool()> translation_available;
    Practice practice;
    FilterFactory filter_factory;
    std::function<bool()> filter_available;
    std::function<void()> filter_warm;
    std::function<QString(os::Hwnd)> process_of;
    std::function<QString()> random_hex;  // 32 hex digits for usage ids; empty: a random UUID's digits
    std::shared_ptr<Clock> clock;         // monotonic timing marks; empty: the system clock
    std::shared_ptr<live_edit::Scheduler> scheduler;  // the filter's silence; empty: Qt's timers
    QObject* parent = nullptr;
  };

  explicit ReaderController(Options options);
  ~ReaderController() override;

  // --- the surface the application core uses ---
  bool active() const;
  const ReaderSession& session() const { return session_; }
  const std::optional<ReaderContent>& content() const { return content_; }
  const std::vector<ReadingChunk>& chunks() const { return chunks_; }
  const std::optional<QString>& output_language() const { return output_language_; }
  Card* overlay() const { return overlay_.get(); }
  Picker* selection() const { return selection_.get(); }
  ReaderPlayer* player() const { return player_; }
  std::optional<int> failed_chunk() const { return failed_chunk_; }

  bool toggle();
  bool start();
  void pause();
  void resume();
  void retry();
  void replay();
  void set_speed(double rate);
  bool cancel();
  void close();
  bool preview(const QString& voice, const QString& language);

  void open_language_chooser();
  void dismiss_language_chooser();
  void set_output_language(const std::optional<QString>& target);
  void cancel_translations();

  // Seconds of 16-bit mono PCM at the metadata's sample rate (24000 when missing, zero or invalid).
  static double pcm_seconds(const QByteArray& pcm, const Json& metadata);

  // --- inspection for tests and the application core ---
  const std::vector<translation::SourceSentence>& source_units() const { return source_units_; }
  const std::vector<translation::PlaybackUnit>& units() const { return units_; }
  const std::set<int>& requested() const { return requested_; }
  const std::set<int>& completed() const { return completed_; }
  int playing_index() const { return playing_index_; }
  int floor_index() const { return floor_; }
  bool awaiting_rest() const { return awaiting_rest_; }
  bool chooser_open() const { return chooser_open_; }
  bool preview_active() const { return preview_active_; }
  bool filter_pending() const;
  std::shared_ptr<filter::FilterSession> filter_session() const { return filter_; }
  int pointer_request() const { return pointer_request_; }
  int extraction_generation() const { return extraction_generation_; }
  std::size_t retiring_overlays() const { return retiring_.size(); }
  std::size_t alignment_jobs() const { return alignment_jobs_.size(); }
  const std::map<int, std::vector<alignment::Timing>>& word_timings() const { return word_timings_; }
  bool filter_silence_active() const { return silence_running_; }

 signals:
  void state_changed(vesk::reader::ReaderPhase phase);
  void language_chooser_requested();
  void usage_updated(double cost);
  void preview_state(const QString& voice, const QString& language, const QString& state);

 private:
  // Callable from any thread: queues a worker's usage event for recording on the UI thread.
  void queue_usage(const Json& event);
  // The language tag the reading's speech requests carry.
  QString tts_language() const;

  // start and pointer questions
  void pointer_hovered(QPoint point);
  void dragged(QPoint from, QPoint to);
  void query_points(const QString& kind, const std::vector<QPoint>& points);
  bool practice_answer(const QString& kind, const std::vector<capture::PhysicalPoint>& physical, int generation,
                        int request);
  void on_pointer(int generation, int request, const QString& kind, std::optional<text_map::PointText> result);
  void set_state(ReaderPhase phase);
  QString language_of(const QString& text) const;
  void dispose_picker();

  // picks and extraction
  void picked(const ReaderPick& pick);
  void read_now(const ReaderContent& content);
  std::function<void()> release_picker();
  void read_point(int generation, const std::optional<text_map::PointText>& found, const std::vector<QRectF>& rects,
                   bool partial_head = false);
  void read_range(int generation, const std::optional<text_map::PointText>& found, const std::vector<QRectF>& rects);
  void extract_region(int generation);
  void on_accessibility(int generation, std::optional<accessibility::AccessibilityResult> result);
  void read_visually(int generation, const CaptureFrame& frame);
  // Plays the picker's pick and then reads `frame` by vision, unless the picker or this controller has gone.
  void read_visually_after_pick(int generation, const CaptureFrame& frame);
  void on_visual_partial(int generation, const QString& text);
  void on_visual(int generation, std::optional<ReaderContent> content, bool failed);
  void extend_content(const std::optional<QString>& found, ReaderSource source, const std::optional<QString>& language,
                       bool complete = true);
  bool accepts_extraction(int generation) const;

  // speech pump and playback
  void rebuild_chunks();
  std::vector<ReadingChunk> extra_chunks(const QString& rest, bool run);
  void apply_content(const ReaderContent& content, bool keep_picker = false);
  void reset_ledger(int floor);
  void pump();
  void make_request(int index);
  void on_partial(int generation, int index, int token, const QByteArray& pcm, const Json& metadata);
  void on_speech(int generation, int index, int token, std::optional<TTSChunk> audio,
                  std::optional<TTSStreamError> failure, bool failed);
  QString speech_failure(const std::optional<TTSStreamError>& failure, const QString& fallback) const;
  void on_playback_started(int index);
  void log_start_timing();
  void on_chunk_changed(int index);
  void playback_finished();
  void on_finished();
  void player_error(const QString& message);
  void report_error(const QString& message);

  // card and word timings
  void show_overlay(const std::optional<ReaderContent>& content);
  QScreen* overlay_screen() const;
  void set_overlay_phase(ReaderPhase phase, const QString& message = QString());
  void set_overlay_sentence(int index);
  void hide_overlay(bool animated = true);
  void finish_retiring_overlays();
  void on_audio_level(double level);
  void on_media_position(int index, double ms);
  void pump_alignment();
  void on_alignment(int generation, int index, int token, std::vector<alignment::Timing> timings);
  void clear_alignment();

  // translation
  int source_at(int index) const;
  int index_of_source(int id) const;
  void schedule_translations();
  void dispatch_translation(int id);
  void on_translation(int generation, int id, int attempt, std::optional<QString> result, std::optional<QString> code);
  void record_translation_usage(int generation, const text::translation::TranslationResult& result);
  void reset_translation_state();

  // filter
  bool filter_wanted() const;
  std::shared_ptr<filter::FilterSession> open_filter();
  void close_filter();
  void filter_walked(int generation, const std::optional<text_map::PointText>& found);
  void filter_not_offered(const std::optional<text_map::PointText>& found);
  void on_filter_event(int generation, const std::shared_ptr<filter::FilterSession>& session, const QString& kind,
                        const Json& payload);
  void append_filtered(const QString& text, int candidate);
  void filter_progress(int index);
  void on_waiting_changed(bool waiting);
  void filter_went_silent();
  void start_silence();
  void stop_silence();
  void record_filter_usage(const Json& payload);

  // preview and usage
  void on_preview_ready(int generation, const QString& path, const QString& text, std::optional<TTSChunk> audio,
                         std::optional<TTSStreamError> failure, bool failed);
  void finish_preview(const QString& message);
  void cancel_preview();
  void record_tts(const TTSChunk& audio, const QString& text, const QString& status, const QString& category);
  void record_usage(const Json& event);
  // A usage report a worker can call: it posts the event to this controller's thread, with
  // `category` set when one is given, and is dropped once the controller is gone.
  UsageCallback usage_poster(const char* category = nullptr);
  QString usage_id(const QString& prefix) const;

  void run_reader_job(Job job);
  void run_alignment(Job job);
  double monotonic_now() const { return clock_->monotonic(); }
  bool uses_reduced_motion() const;
  QString key_for_worker() const;

  Options o_;
  std::shared_ptr<Clock> clock_;
  MailboxPtr mailbox_;
  WorkerRunner runner_;
  ReaderPlayer* player_ = nullptr;
  ReaderSession session_;
  CancelEventPtr cancel_event_ = CancelEvent::make();
  std::shared_ptr<Picker> selection_;
  std::shared_ptr<Card> overlay_;
  std::vector<std::shared_ptr<Card>> retiring_;
  std::optional<ReaderContent> content_;
  std::vector<ReadingChunk> chunks_;
  std::optional<accessibility::AccessibilityResult> highlight_;
  std::optional<ReaderPick> pick_;
  std::optional<CaptureFrame> region_frame_;
  platform::Target target_;
  int extraction_generation_ = 0;
  int pointer_request_ = 0;
  QString keyboard_language_ = QStringLiteral("en-US");
  bool awaiting_rest_ = false;
  std::optional<double> picked_at_, content_at_, first_audio_at_;

  // ledger
  std::optional<int> failed_chunk_;
  int floor_ = 0;
  std::set<int> requested_, completed_, first_partial_seen_;
  std::map<int, int> request_token_;
  int next_token_ = 0;
  int playing_index_ = -1;
  bool session_marked_ = false;
  bool vision_rest_failed_ = false;  // the vision rest after a spoken head failed: the ending says so
  std::function<std::vector<ReadingChunk>(const QString&)> run_split_;

  // word timings
  std::vector<std::pair<int, TTSChunk>> alignment_pending_;
  std::set<std::tuple<int, int, int>> alignment_jobs_;
  std::map<int, std::vector<alignment::Timing>> word_timings_;
  double media_ms_ = 0;
  int alignment_anchor_ = 0;

  // translation
  std::vector<translation::SourceSentence> source_units_;
  std::vector<translation::PlaybackUnit> units_;
  std::optional<QString> output_language_;
  translation::Translations translations_;
  std::map<int, CancelEventPtr> translation_cancels_;
  std::map<int, int> translation_attempts_;
  int translation_next_attempt_ = 0;
  bool chooser_open_ = false;
  bool play_intent_ = false;
  bool resume_after_switch_ = true;
  int anchor_ = 0;

  // filter
  std::shared_ptr<filter::FilterSession> filter_;
  bool filter_done_ = true;
  std::vector<std::pair<QString, int>> filter_backlog_;
  std::vector<std::pair<qsizetype, int>> filter_marks_;
  bool filter_language_set_ = false;
  bool voice_waiting_ = false;
  std::vector<std::shared_ptr<filter::FilterSession>> filters_closing_;
  int silence_token_ = 0;
  bool silence_running_ = false;

  // preview
  bool preview_active_ = false;
  CancelEventPtr preview_cancel_;
  int preview_generation_ = 0;
  std::pair<QString, QString> preview_target_;
};

}  // namespace vesk::reader
