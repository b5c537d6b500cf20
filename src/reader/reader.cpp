#include "reader/reader.h"

#include "core/crash_log.h"
#include "core/log.h"
#include "core/threads.h"
#include "core/unicode.h"
#include "reader/reader_diagnostics.h"
#include "reader/reader_voices.h"
#include "reader/wav_pcm.h"
#include "records/languages.h"

#include <QCursor>
#include <QGuiApplication>
#include <QMetaObject>
#include <QScreen>
#include <QUuid>

#include <algorithm>
#include <chrono>
#include <cmath>

namespace vesk::reader {

namespace langs = records::languages;
using text_map::PointText;

namespace {

QString upper_name(const QString& name) { return name.toUpper(); }

// The page walk's view of a filter session (on the pointer lane's thread).
class SessionSink final : public text_map::FilterSink {
 public:
  explicit SessionSink(std::shared_ptr<filter::FilterSession> session) : session_(std::move(session)) {}
  bool clicked(const QString& title, const QString& text, const QString& rest, const text_map::RawFacts& facts) override {
    return session_->clicked(title, text, rest, convert(facts));
  }
  void paragraph(const QString& text, const text_map::RawFacts& facts, bool beyond) override {
    session_->paragraph(text, convert(facts), beyond);
  }
  void finished(bool complete) override { session_->finished(complete); }
  bool stopped() override { return session_->stopped(); }
  bool used() const override { return session_->used(); }

 private:
  static filter::RawFacts convert(const text_map::RawFacts& facts) {
    filter::RawFacts out;
    out.link_share = facts.link_share;
    out.heading = facts.heading;
    out.in_frame = facts.in_frame;
    for (const QString& role : facts.roles) out.roles << role;
    for (const QString& name : facts.classes) out.classes << name;
    out.x = facts.x;
    out.width = facts.width;
    return out;
  }
  std::shared_ptr<filter::FilterSession> session_;
};

bool blank(const QString& text) { return unicode::is_blank(text); }

QString describe_current() {
  try {
    return crash_log::describe(std::current_exception());
  } catch (...) {
    return QStringLiteral("?");
  }
}

std::vector<QRectF> overlay_rects(const Picker* picker, const std::optional<PointText>& found) {
  if (!picker || !found) return {};
  try {
    return capture::to_overlay_rects(picker->snapshot(), found->rects);
  } catch (...) {
    return {};
  }
}

}  // namespace

// --- the hosted clients as the controller calls them ---

Speak speak_with(std::shared_ptr<GeminiTTS> tts) {
  return [tts](const QString& key, const QString& text, const QString& voice, const QString& language, int generation,
               const CancelEventPtr& cancel, const UsageCallback& usage, const GeminiTTS::PartialCallback& partial) {
    return tts->stream(key, text, voice, language, generation, cancel, usage, partial);
  };
}

See see_with(std::shared_ptr<VisualReader> visual) {
  return [visual](const QString& key, const std::vector<CaptureFrame>& frames, int generation,
                  const CancelEventPtr& cancel, const UsageCallback& usage,
                  const VisualReader::PartialCallback& partial) {
    return visual->extract(key, frames, generation, cancel, usage, partial);
  };
}

Align align_with(std::shared_ptr<alignment::GeminiAlignment> aligner) {
  return [aligner](const QString& key, const QString& text, const QByteArray& pcm, const Json& metadata,
                   const CancelEventPtr& cancel, const UsageCallback& usage) {
    return aligner->align(key, text, pcm, metadata, cancel, usage);
  };
}

Translate translate_with(std::shared_ptr<text::translation::Translator> translator) {
  return [translator](const text::translation::TextUnit& unit, const QString& target, const QString& context,
                      const CancelEventPtr& cancel) {
    return translator->translate({unit}, QStringLiteral("reader"), QStringLiteral("und"), target, context, QString(),
                                 cancel);
  };
}

// --- the worker runner ---

struct WorkerRunner::Shared {
  std::mutex mutex;
  std::condition_variable idle;
  int running = 0;
  std::vector<std::thread> finished;  // threads whose job ended, joined at the next run or close
  std::map<std::thread::id, std::thread> threads;
};

WorkerRunner::WorkerRunner() : shared_(std::make_shared<Shared>()) {}

WorkerRunner::~WorkerRunner() { close(0.0); }

void WorkerRunner::run(Job job) {
  std::vector<std::thread> done;
  {
    std::lock_guard lock(shared_->mutex);
    done.swap(shared_->finished);
    ++shared_->running;
  }
  for (std::thread& thread : done) thread.join();
  std::shared_ptr<Shared> shared = shared_;
  std::lock_guard lock(shared->mutex);  // the body waits for its own entry before it ends
  std::thread thread = spawn_thread(QStringLiteral("Vesk reader worker"), [shared, job = std::move(job)] {
    boundary([&] { job(); });
    std::lock_guard lock(shared->mutex);
    auto found = shared->threads.find(std::this_thread::get_id());
    if (found != shared->threads.end()) {
      shared->finished.push_back(std::move(found->second));
      shared->threads.erase(found);
    }
    --shared->running;
    shared->idle.notify_all();
  });
  const auto id = thread.get_id();
  shared->threads.emplace(id, std::move(thread));
}

bool WorkerRunner::close(double timeout) {
  std::vector<std::thread> done;
  bool idle = false;
  {
    std::unique_lock lock(shared_->mutex);
    idle = shared_->idle.wait_for(lock, std::chrono::duration<double>(std::max(0.0, timeout)),
                                  [&] { return shared_->running == 0; });
    done.swap(shared_->finished);
    // Jobs still running hold only their own shared state; they end by themselves.
    for (auto& [id, thread] : shared_->threads) thread.detach();
    shared_->threads.clear();
  }
  for (std::thread& thread : done) thread.join();
  return idle;
}

int WorkerRunner::running() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->running;
}

void Mailbox::post(std::function<void()> call) {
  std::lock_guard lock(mutex_);
  if (receiver_) QMetaObject::invokeMethod(receiver_, std::move(call), Qt::QueuedConnection);
}

void Mailbox::close() {
  std::lock_guard lock(mutex_);
  receiver_ = nullptr;
}

// --- construction ---

ReaderController::ReaderController(Options options)
    : QObject(options.parent), o_(std::move(options)), clock_(o_.clock ? o_.clock : SystemClock::shared()) {
  qRegisterMetaType<vesk::reader::ReaderPhase>("vesk::reader::ReaderPhase");
  mailbox_ = std::make_shared<Mailbox>(this);
  if (!o_.split) {
    o_.split = [](const QString& text) { return split_reading(text); };
    run_split_ = [](const QString& text) { return split_reading(text, 550, 550); };
  } else {
    run_split_ = o_.split;
  }
  if (!o_.accessibility) o_.accessibility = std::make_shared<accessibility::ReaderAccessibility>();
  if (!o_.status) o_.status = [](const QString&) {};
  if (!o_.process_of) o_.process_of = [](os::Hwnd window) { return platform::process_name(window); };
  if (!o_.keyboard_language)
    o_.keyboard_language = [] { return langs::language_for_layout(platform::foreground_layout()); };
  player_ = o_.player ? o_.player : new ReaderPlayer(nullptr, {}, this);
  connect(player_, &ReaderPlayer::chunk_changed, this, &ReaderController::_on_chunk_changed);
  connect(player_, &ReaderPlayer::waiting_changed, this, &ReaderController::_on_waiting_changed);
  connect(player_, &ReaderPlayer::started, this, &ReaderController::_on_playback_started);
  connect(player_, &ReaderPlayer::media_position, this, &ReaderController::_on_media_position);
  connect(player_, &ReaderPlayer::audio_level, this, &ReaderController::_on_audio_level);
  connect(player_, &ReaderPlayer::finished, this, &ReaderController::_playback_finished);
  connect(player_, &ReaderPlayer::error, this, &ReaderController::_player_error);
  if (!o_.scheduler) o_.scheduler = live_edit::qt_scheduler();
}

ReaderController::~ReaderController() {
  mailbox_->close();
  for (auto& card : retiring_) card->destroy();
  if (overlay_) overlay_->destroy();
  if (selection_) selection_->dispose();
  runner_.close(0.0);
}

bool ReaderController::active() const { return preview_active_ || is_active(session_.phase()); }

void ReaderController::_run(Job job) {
  if (o_.work) o_.work(std::move(job));
  else runner_.run(std::move(job));
}

void ReaderController::_run_alignment(Job job) {
  if (o_.alignment_work) o_.alignment_work(std::move(job));
  else _run(std::move(job));
}

bool ReaderController::_reduced_motion() const {
  try {
    return o_.reduced_motion && o_.reduced_motion();
  } catch (...) {
    return false;
  }
}

QString ReaderController::_language(const QString& text) const {
  return langs::language_of_text(text, keyboard_language_);
}

void ReaderController::_set_state(ReaderPhase phase) {
  session_.transition(phase);
  emit state_changed(session_.phase());
}

void ReaderController::_dispose_picker() {
  if (selection_) {
    auto picker = std::move(selection_);
    selection_.reset();
    picker->dispose();
  }
}

// --- the chord ---

bool ReaderController::toggle() {
  switch (session_.phase()) {
    case ReaderPhase::selecting: return cancel();
    case ReaderPhase::reading: pause(); return true;
    case ReaderPhase::paused: resume(); return true;
    default: return start();
  }
}

bool ReaderController::start() {
  if (o_.settings && !o_.settings->reader_enabled) {
    o_.status(DISABLED);
    return false;
  }
  if (active()) return false;
  // What a previous reading left goes first, the card without animation so the capture misses it.
  _dispose_picker();
  _hide_overlay(false);
  player_->stop();
  cancel_event_->set();
  cancel_translations();
  cancel_event_ = CancelEvent::make();
  content_.reset();
  chunks_.clear();
  units_.clear();
  source_units_.clear();
  failed_chunk_.reset();
  _close_filter();

  try {
    keyboard_language_ = o_.keyboard_language();
    if (keyboard_language_.isEmpty()) keyboard_language_ = QStringLiteral("en-US");
  } catch (...) {
    keyboard_language_ = QStringLiteral("en-US");
  }

  std::optional<accessibility::AccessibilityResult> highlight;
  try {
    auto found = o_.accessibility->focused_selection(0.25);
    if (found && !blank(found->text)) highlight = std::move(found);
  } catch (...) {
  }

  platform::Target target;
  capture::MonitorSnapshot snapshot;
  try {
    if (!o_.target || !o_.capture) throw capture::CaptureError(capture::NO_SCREEN);
    target = o_.target();
    snapshot = o_.capture(target);
  } catch (...) {
    log::warning(QStringLiteral("reader start failed ") + describe_current());
    o_.status(CAPTURE_FAILED);
    return false;
  }

  std::vector<QRectF> highlight_rects;
  if (highlight && !highlight->rects.empty()) {
    try {
      highlight_rects = capture::to_overlay_rects(snapshot, highlight->rects);
    } catch (...) {
      highlight_rects.clear();
    }
  }

  extraction_generation_ = session_.begin_selecting();
  _reset_translation_state();
  emit state_changed(session_.phase());

  highlight_ = std::move(highlight);
  target_ = target;
  pick_.reset();
  region_frame_.reset();
  picked_at_.reset();
  content_at_.reset();
  first_audio_at_.reset();
  awaiting_rest_ = false;

  if (o_.selector_factory) {
    PickerRequest request{snapshot, target, highlight_.has_value(), highlight_rects, _reduced_motion()};
    selection_ = o_.selector_factory(request);
  }
  if (selection_) {
    // The picker's callbacks hold a weak reference to it: they act only while it is the current one.
    std::weak_ptr<Picker> weak = selection_;
    auto current = [this, weak] {
      auto picker = weak.lock();
      return picker && picker == selection_;
    };
    selection_->on_picked = [this, current](const ReaderPick& pick) {
      if (current()) _picked(pick);
    };
    selection_->on_cancelled = [this, current] {
      if (current()) cancel();
    };
    selection_->on_hovered = [this, current](QPoint point) {
      if (current()) _hovered(point);
    };
    selection_->on_dragged = [this, current](QPoint from, QPoint to) {
      if (current()) _dragged(from, to);
    };
    selection_->show();
  }

  o_.accessibility->open_text_map(target.hwnd, session_.generation(), [](bool) {});
  if (_filter_wanted() && o_.filter_warm) {
    auto warm = o_.filter_warm;
    _run([warm] {
      try {
        warm();
      } catch (...) {
      }
    });
  }
  if (o_.visual_warm) {
    auto warm = o_.visual_warm;
    _run([warm] {
      try {
        warm();
      } catch (...) {
      }
    });
  }
  return true;
}

// --- pointer questions ---

void ReaderController::_hovered(QPoint point) {
  if (session_.phase() == ReaderPhase::selecting) _query(QStringLiteral("hover"), {point});
}

void ReaderController::_dragged(QPoint from, QPoint to) {
  if (session_.phase() == ReaderPhase::selecting) _query(QStringLiteral("drag"), {from, to});
}

void ReaderController::_query(const QString& kind, const std::vector<QPoint>& points) {
  if (!selection_) return;
  std::vector<capture::PhysicalPoint> physical;
  for (const QPoint& point : points) physical.push_back(capture::to_physical_point(selection_->snapshot(), point));
  const int request = ++pointer_request_;
  const int generation = session_.generation();
  if (_practice_answer(kind, physical, generation, request)) return;

  MailboxPtr mailbox = mailbox_;
  std::shared_ptr<filter::FilterSession> session;
  if (kind == QLatin1String("read_from")) session = _open_filter();
  QPointer<ReaderController> self(this);
  auto deliver = [mailbox, self, generation, request](const QString& answer_kind, std::optional<PointText> result) {
    mailbox->post([self, generation, request, answer_kind, result] {
      if (self) self->_on_pointer(generation, request, answer_kind, result);
    });
  };
  accessibility::HeadCallback head;
  if (kind == QLatin1String("read_from")) {
    head = [deliver](const PointText& text) { deliver(QStringLiteral("read_from_head"), text); };
  }
  // The lane holds the sink while it holds the question's callback.
  std::shared_ptr<SessionSink> sink = session ? std::make_shared<SessionSink>(session) : nullptr;
  std::vector<os::Point> os_points;
  for (const auto& point : physical) os_points.push_back({point.x, point.y});
  o_.accessibility->pointer_query(
      kind, generation, target_.hwnd, os_points,
      [deliver, kind, sink](std::optional<PointText> result) { deliver(kind, std::move(result)); }, head, sink.get());
}

bool ReaderController::_practice_answer(const QString& kind, const std::vector<capture::PhysicalPoint>& physical,
                                        int generation, int request) {
  if (!o_.practice || !selection_ || physical.empty()) return false;
  std::optional<std::pair<std::shared_ptr<PracticePassage>, os::Hwnd>> found;
  try {
    found = o_.practice();
  } catch (...) {
    return false;
  }
  if (!found || !found->first || found->second == 0 || found->second != target_.hwnd) return false;
  const capture::MonitorSnapshot& snapshot = selection_->snapshot();
  std::vector<QPointF> points;
  for (const auto& point : physical) points.push_back(capture::from_physical_point(snapshot, QPointF(point.x, point.y)));
  auto convert = [&](const std::optional<PracticeAnswer>& answer) -> std::optional<PointText> {
    if (!answer) return std::nullopt;
    PointText text{answer->text, {}, answer->complete, answer->rtl};
    for (const QRectF& rect : answer->rects) {
      const capture::PhysicalSpan span = capture::to_physical_rect(snapshot, rect);
      text.rects.push_back({double(span.left), double(span.top), double(span.width), double(span.height)});
    }
    return text;
  };
  std::optional<PointText> head, answer;
  try {
    if (!found->first->claims(points.front())) return false;
    answer = convert(found->first->query(kind, points));
    if (kind == QLatin1String("read_from")) head = convert(found->first->query(QStringLiteral("hover"), {points.front()}));
  } catch (...) {
    return false;
  }
  QPointer<ReaderController> self(this);
  if (head) {
    mailbox_->post([self, generation, request, head] {
      if (self) self->_on_pointer(generation, request, QStringLiteral("read_from_head"), head);
    });
  }
  mailbox_->post([self, generation, request, kind, answer] {
    if (self) self->_on_pointer(generation, request, kind, answer);
  });
  return true;
}

void ReaderController::_on_pointer(int generation, int request, const QString& kind, std::optional<PointText> result) {
  if (request != pointer_request_) return;
  const bool read_from = kind == QLatin1String("read_from");
  const bool late = read_from && (awaiting_rest_ || (filter_ && filter_->used()));
  if (late ? !_accepts_extraction(generation) : !session_.accepts(generation)) return;
  std::optional<PointText> found = result;
  if (read_from && filter_) {
    if (filter_->used()) {
      _filter_walked(generation, found);
      return;
    }
    _filter_not_offered(found);
  }
  if (read_from && awaiting_rest_) {
    _extend_content(found ? std::optional<QString>(found->text) : std::nullopt, ReaderSource::point, std::nullopt,
                    found ? found->complete : true);
    return;
  }
  if (!selection_) return;
  const std::vector<QRectF> rects = overlay_rects(selection_.get(), found);
  const bool rtl = found ? found->rtl : false;
  const ReaderPhase phase = session_.phase();
  if (kind == QLatin1String("hover")) {
    selection_->show_hover(rects, rtl);
  } else if (kind == QLatin1String("drag")) {
    selection_->show_range(rects, rtl);
  } else if (kind == QLatin1String("read_from_head") && phase == ReaderPhase::extracting) {
    if (found && !blank(found->text)) _read_point(generation, found, rects, true);
  } else if (read_from && phase == ReaderPhase::extracting) {
    _read_point(generation, found, rects);
  } else if (kind == QLatin1String("range") && phase == ReaderPhase::extracting) {
    _read_range(generation, found, rects);
  }
}

// --- picks and extraction ---

void ReaderController::_picked(const ReaderPick& pick) {
  if (session_.phase() != ReaderPhase::selecting || !selection_) return;
  pick_ = pick;
  picked_at_ = _now();
  _set_state(ReaderPhase::extracting);
  _show_overlay(std::nullopt);
  const int generation = session_.generation();
  switch (pick.kind) {
    case PickKind::highlight: {
      auto highlight = std::move(highlight_);
      highlight_.reset();
      if (!highlight) {
        _error(NO_TEXT_THERE);
        return;
      }
      const ReaderContent content(highlight->text, ReaderSource::selection, highlight->complete,
                                  _language(highlight->text));
      _read_now(content);
      if (selection_) selection_->play_pick(_release_picker());
      return;
    }
    case PickKind::point:
      if (pick.start) _query(QStringLiteral("read_from"), {*pick.start});
      return;
    case PickKind::range:
      if (pick.start && pick.end) _query(QStringLiteral("range"), {*pick.start, *pick.end});
      return;
    case PickKind::region: {
      region_frame_ = pick.frame;
      QPointer<ReaderController> self(this);
      std::weak_ptr<Picker> weak = selection_;
      selection_->play_pick([self, weak, generation] {
        if (self && weak.lock() == self->selection_) self->_extract_region(generation);
      });
      return;
    }
  }
}

void ReaderController::_read_now(const ReaderContent& content) {
  if (session_.phase() == ReaderPhase::extracting) _set_content(content, true);
}

std::function<void()> ReaderController::_release_picker() {
  std::weak_ptr<Picker> weak = selection_;
  QPointer<ReaderController> self(this);
  return [self, weak] {
    if (!self) return;
    auto picker = weak.lock();
    if (picker && picker == self->selection_) self->_dispose_picker();
  };
}

void ReaderController::_read_point(int generation, const std::optional<PointText>& found,
                                   const std::vector<QRectF>& rects, bool partial_head) {
  if (found && !blank(found->text)) {
    const ReaderContent content(found->text, ReaderSource::point, found->complete, _language(found->text));
    _read_now(content);
    awaiting_rest_ = partial_head && session_.phase() == ReaderPhase::buffering;
    if (selection_) selection_->play_click(rects, _release_picker(), found->rtl);
    return;
  }
  if (!selection_ || !pick_ || !pick_->start) {
    _error(NO_TEXT_THERE);
    return;
  }
  CaptureFrame frame;
  try {
    frame = capture::line_frame(selection_->snapshot(), QPointF(*pick_->start), target_.rect);
  } catch (...) {
    _error(NO_TEXT_THERE);
    return;
  }
  QPointer<ReaderController> self(this);
  std::weak_ptr<Picker> weak = selection_;
  selection_->play_pick([self, weak, generation, frame] {
    if (self && weak.lock() == self->selection_) self->_read_visually(generation, frame);
  });
}

void ReaderController::_read_range(int generation, const std::optional<PointText>& found,
                                   const std::vector<QRectF>& rects) {
  if (found && !blank(found->text)) {
    if (selection_) selection_->show_range(rects, found->rtl);
    const ReaderContent content(found->text, ReaderSource::selection, found->complete, _language(found->text));
    _read_now(content);
    if (selection_) selection_->play_pick(_release_picker());
    return;
  }
  if (!selection_ || !pick_ || !pick_->start || !pick_->end) {
    _error(NO_TEXT_THERE);
    return;
  }
  const capture::MonitorSnapshot& snapshot = selection_->snapshot();
  QRectF area = QRectF(QPointF(*pick_->start), QPointF(*pick_->end)).normalized();
  area.adjust(-RANGE_SIDE, -capture::LINE_ALLOWANCE, RANGE_SIDE, RANGE_BELOW);
  area.translate(snapshot.logical_geometry.topLeft());
  CaptureFrame frame;
  try {
    frame = capture::crop(snapshot, area);
  } catch (...) {
    _error(NO_TEXT_THERE);
    return;
  }
  QPointer<ReaderController> self(this);
  std::weak_ptr<Picker> weak = selection_;
  selection_->play_pick([self, weak, generation, frame] {
    if (self && weak.lock() == self->selection_) self->_read_visually(generation, frame);
  });
}

void ReaderController::_extract_region(int generation) {
  if (!session_.accepts(generation) || session_.phase() != ReaderPhase::extracting) return;
  if (!region_frame_) {
    _error(NO_TEXT_THERE);  // no region to read, by its elements or its pixels
    return;
  }
  if (selection_) selection_->hide_for_extraction();
  auto lanes = o_.accessibility;
  const os::Rect region = region_frame_->physical_rect;
  MailboxPtr mailbox = mailbox_;
  QPointer<ReaderController> self(this);
  _run([lanes, region, mailbox, self, generation] {
    std::optional<accessibility::AccessibilityResult> result;
    try {
      result = lanes->extract(region);
    } catch (...) {
      result.reset();
    }
    mailbox->post([self, generation, result] {
      if (self) self->_on_accessibility(generation, result);
    });
  });
}

void ReaderController::_on_accessibility(int generation, std::optional<accessibility::AccessibilityResult> result) {
  if (!_accepts_extraction(generation) || session_.phase() != ReaderPhase::extracting) return;
  if (result && !blank(result->text) && (result->source == ReaderSource::selection || result->complete)) {
    _set_content(ReaderContent(result->text, result->source, result->complete, _language(result->text)));
    return;
  }
  // Without a region frame there is nothing for the vision reading either: the reading ends.
  if (!region_frame_) {
    _error(NO_TEXT_THERE);
    return;
  }
  _read_visually(generation, *region_frame_);
}

void ReaderController::_read_visually(int generation, const CaptureFrame& frame) {
  if (!session_.accepts(generation) || session_.phase() != ReaderPhase::extracting) return;
  if (selection_) selection_->hide_for_extraction();
  _set_overlay_phase(ReaderPhase::extracting, READING_SCREEN);
  if (!o_.visual) {
    _error(VISION_FAILED);
    return;
  }
  auto see = o_.visual;
  auto key = o_.key;
  CancelEventPtr cancel = cancel_event_;
  MailboxPtr mailbox = mailbox_;
  QPointer<ReaderController> self(this);
  UsageCallback usage = [mailbox, self](const Json& event) {
    mailbox->post([self, event] {
      if (self) self->_record_usage(event);
    });
  };
  _run([see, key, cancel, mailbox, self, usage, generation, frame] {
    std::optional<ReaderContent> content;
    bool failed = false;
    try {
      const QString token = key ? key() : QString();
      content = see(token, {frame}, generation, cancel, usage, [mailbox, self, generation](const QString& text) {
        mailbox->post([self, generation, text] {
          if (self) self->_on_visual_partial(generation, text);
        });
      });
    } catch (...) {
      failed = true;
    }
    mailbox->post([self, generation, content, failed] {
      if (self) self->_on_visual(generation, content, failed);
    });
  });
}

void ReaderController::_on_visual_partial(int generation, const QString& text) {
  if (!_accepts_extraction(generation) || session_.phase() != ReaderPhase::extracting) return;
  const qsizetype end = sentence_end(text, SENTENCE_LIMIT);
  const QString head = unicode::left(text, end);
  if (end >= unicode::length(text) || blank(head)) return;
  _set_content(ReaderContent(head, ReaderSource::visual, false, _language(head)));
  awaiting_rest_ = true;
}

void ReaderController::_on_visual(int generation, std::optional<ReaderContent> content, bool failed) {
  if (!_accepts_extraction(generation)) return;
  if (awaiting_rest_ && content_ && content_->source() == ReaderSource::visual) {
    const bool ok = !failed && content;
    if (!ok) {
      // The head was heard; the rest could not be read. The reading ends after what was spoken and
      // says why.
      awaiting_rest_ = false;
      vision_rest_failed_ = true;
      o_.status(VISION_FAILED);
      if (overlay_) overlay_->show_note(VISION_FAILED);
      _pump();
      return;
    }
    _extend_content(content->text(), ReaderSource::visual, content->language(), content->complete());
    return;
  }
  if (session_.phase() != ReaderPhase::extracting) return;
  if (failed || !content) {
    _error(VISION_FAILED);
    return;
  }
  _set_content(*content);
}

void ReaderController::_extend_content(const std::optional<QString>& found, ReaderSource source,
                                       const std::optional<QString>& language, bool complete) {
  awaiting_rest_ = false;
  if (found && !blank(*found) && content_ && !chunks_.empty()) {
    const QString head = content_->text();
    QString rest;
    if (found->startsWith(head)) {
      rest = found->mid(head.size());
    } else {
      log::warning(QStringLiteral("reader: page text did not extend the first sentence; reading it whole"));
      rest = *found;
    }
    if (!blank(rest)) {
      for (ReadingChunk& chunk : _extra_chunks(rest, false)) chunks_.push_back(std::move(chunk));
      const QString joined = head + rest;
      content_ = ReaderContent(joined, source, complete, language ? *language : _language(joined));
      if (overlay_) overlay_->set_content(content_);
    }
  }
  _pump();
}

bool ReaderController::_accepts_extraction(int generation) const {
  return generation == extraction_generation_ && is_active(session_.phase());
}

// --- chunks, content and the scheduler ---

void ReaderController::_rebuild_chunks() {
  const QString text = content_ ? content_->text() : QString();
  source_units_ = translation::split_source_sentences(text);
  chunks_.clear();
  if (!output_language_) {
    units_.clear();
    chunks_ = o_.split(text);
    return;
  }
  units_ = translation::reading_units(source_units_, &translations_, output_language_);
  for (const auto& unit : units_) chunks_.push_back({unit.text});
}

std::vector<ReadingChunk> ReaderController::_extra_chunks(const QString& rest, bool run) {
  const int first_id = static_cast<int>(source_units_.size());
  const qsizetype offset = source_units_.empty() ? 0 : source_units_.back().end;
  std::vector<translation::SourceSentence> added = translation::split_source_sentences(rest);
  for (auto& sentence : added) {
    sentence.id += first_id;
    sentence.start += offset;
    sentence.end += offset;
    source_units_.push_back(sentence);
  }
  if (!output_language_) return run ? run_split_(rest) : o_.split(rest);
  std::vector<ReadingChunk> out;
  for (const auto& sentence : added) {
    units_.push_back({sentence.id, 0, QString(), *output_language_});
    out.push_back({QString()});
  }
  // The caller appends the chunks before translations are scheduled, so indices line up.
  QPointer<ReaderController> self(this);
  QMetaObject::invokeMethod(
      this, [self] { if (self) self->_schedule_translations(); }, Qt::QueuedConnection);
  return out;
}

void ReaderController::_set_content(const ReaderContent& content, bool keep_picker) {
  if (!is_active(session_.phase())) return;
  content_ = content;
  _rebuild_chunks();
  if (chunks_.empty()) {
    _error(NO_TEXT_REGION);
    return;
  }
  content_at_ = _now();
  first_audio_at_.reset();
  awaiting_rest_ = false;
  failed_chunk_.reset();
  vision_rest_failed_ = false;
  _reset_ledger(0);
  _set_state(ReaderPhase::buffering);
  _show_overlay(content_);
  if (overlay_) overlay_->set_sentence(chunks_.front().text);
  if (!keep_picker) _dispose_picker();
  _schedule_translations();
  _pump();
  auto backlog = std::move(filter_backlog_);
  filter_backlog_.clear();
  for (const auto& [text, candidate] : backlog) _append_filtered(text, candidate);
}

void ReaderController::_reset_ledger(int floor) {
  alignment_pending_.clear();
  word_timings_.clear();
  media_ms_ = 0;
  alignment_anchor_ = floor;
  requested_.clear();
  completed_.clear();
  first_partial_seen_.clear();
  request_token_.clear();
  floor_ = floor;
  playing_index_ = -1;
  session_marked_ = false;
  player_->begin_generation(session_.generation(), floor);
}

void ReaderController::_pump() {
  if (!is_active(session_.phase()) || chunks_.empty()) return;
  const int last = static_cast<int>(chunks_.size()) - 1;
  const int ceiling = std::min(std::max(playing_index_, floor_) + 1, last);
  for (int index = floor_; index <= ceiling; ++index) {
    int in_flight = 0;
    for (int requested : requested_)
      if (!completed_.count(requested)) ++in_flight;
    if (in_flight >= MAX_CONCURRENT_REQUESTS) break;
    if (chunks_[index].text.isEmpty()) break;
    if (!requested_.count(index)) _request(index);
  }
  if (!session_marked_ && !awaiting_rest_ && !filter_pending()) {
    bool all = true;
    for (int index = floor_; index <= last; ++index) {
      if (!completed_.count(index)) {
        all = false;
        break;
      }
    }
    if (all) {
      session_marked_ = true;
      player_->mark_complete(session_.generation());
    }
  }
}

void ReaderController::_request(int index) {
  const int generation = session_.generation();
  requested_.insert(index);
  const int token = ++next_token_;
  request_token_[index] = token;
  const QString text = chunks_[index].text;
  const QString voice = o_.settings ? o_.settings->reader_voice : QStringLiteral("Kore");
  const QString language = _tts_language();
  CancelEventPtr cancel = cancel_event_;
  auto speak = o_.tts;
  auto key = o_.key;
  MailboxPtr mailbox = mailbox_;
  QPointer<ReaderController> self(this);
  UsageCallback usage = [mailbox, self](const Json& event) {
    mailbox->post([self, event] {
      if (self) self->_record_usage(event);
    });
  };
  _run([=] {
    std::optional<TTSChunk> audio;
    std::optional<TTSStreamError> failure;
    bool failed = false;
    try {
      if (!speak) throw TTSStreamError(TTS_UNAVAILABLE_MESSAGE);
      const QString token_text = key ? key() : QString();
      audio = speak(token_text, text, voice, language, generation, cancel, usage,
                    [mailbox, self, generation, index, token](const QByteArray& pcm, const Json& metadata) {
                      mailbox->post([self, generation, index, token, pcm, metadata] {
                        if (self) self->_on_partial(generation, index, token, pcm, metadata);
                      });
                    });
    } catch (const TTSStreamError& error) {
      failure = error;
      failed = true;
    } catch (...) {
      failed = true;
    }
    mailbox->post([self, generation, index, token, audio, failure, failed] {
      if (self) self->_on_speech(generation, index, token, audio, failure, failed);
    });
  });
}

void ReaderController::_on_partial(int generation, int index, int token, const QByteArray& pcm, const Json& metadata) {
  if (!session_.accepts(generation) || index < 0 || index >= static_cast<int>(chunks_.size())) return;
  auto owner = request_token_.find(index);
  if (owner == request_token_.end() || owner->second != token || completed_.count(index)) return;
  if (index == floor_ && !first_audio_at_) first_audio_at_ = _now();
  player_->absorb(index, pcm, metadata, generation, false, static_cast<int>(unicode::length(chunks_[index].text)));
  if (first_partial_seen_.insert(index).second) _pump();
}

void ReaderController::_on_speech(int generation, int index, int token, std::optional<TTSChunk> audio,
                                  std::optional<TTSStreamError> failure, bool failed) {
  const bool valid = index >= 0 && index < static_cast<int>(chunks_.size());
  if (!failed && audio) {
    const QString text = valid ? chunks_[index].text : QString();
    _record_tts(*audio, text, session_.accepts(generation) ? QStringLiteral("completed") : QStringLiteral("cancelled"),
                QStringLiteral("tts"));
  }
  if (!session_.accepts(generation) || !valid) return;
  auto owner = request_token_.find(index);
  if (owner == request_token_.end() || owner->second != token) return;
  if (failed || !audio || audio->pcm.isEmpty()) {
    if (failure && failure->request_id) {
      diagnostics::Fields fields{{"generation", generation},     {"chunk", index},
                                 {"playing_chunk", playing_index_}, {"position_ms", media_ms_}};
      if (failure->status) fields.push_back({"status", *failure->status});
      if (failure->upstream_status) fields.push_back({"upstream_status", *failure->upstream_status});
      fields.push_back({"code", failure->code ? failure->code->toStdString() : std::string("unknown")});
      diagnostics::record(*failure->request_id, QStringLiteral("playback_failed"), fields);
    }
    _error(_speech_failure(failure, SPEECH_UNAVAILABLE));
    return;
  }
  if (completed_.count(index)) return;
  if (index == floor_ && !first_audio_at_) first_audio_at_ = _now();
  if (!player_->absorb(index, audio->pcm, audio->metadata, generation, true,
                       static_cast<int>(unicode::length(chunks_[index].text)))) {
    // Refused audio must not hold a slot for ever: an index already passed counts as done, any other
    // is asked for again once the scheduler reaches it.
    if (playing_index_ >= 0 && index < playing_index_) {
      completed_.insert(index);
    } else {
      requested_.erase(index);
      request_token_.erase(index);
      first_partial_seen_.erase(index);
    }
    return;
  }
  completed_.insert(index);
  _pump();
  if (o_.aligner && o_.settings && o_.settings->reader_word_alignment) {
    alignment_pending_.push_back({index, *audio});
    _pump_alignment();
  }
}

QString ReaderController::_speech_failure(const std::optional<TTSStreamError>& failure, const QString& fallback) const {
  if (failure && failure->code && is_actionable_tts_code(*failure->code)) return tts_message(*failure->code);
  return fallback;
}

void ReaderController::_on_playback_started(int index) {
  if (preview_active_) {
    emit preview_state(preview_target_.first, preview_target_.second, QStringLiteral("playing"));
    return;
  }
  if (session_.accepts(session_.generation()) && session_.phase() == ReaderPhase::buffering && index >= 0 &&
      index < static_cast<int>(chunks_.size())) {
    _log_start_timing();
    playing_index_ = index;
    if (chooser_open_ || !resume_after_switch_) {
      player_->pause();
      _set_state(ReaderPhase::paused);
      _set_overlay_phase(ReaderPhase::paused);
      _set_overlay_sentence(index);
      _pump();
      return;
    }
    _set_state(ReaderPhase::reading);
    _set_overlay_phase(ReaderPhase::reading);
    _set_overlay_sentence(index);
    failed_chunk_.reset();
  }
  _pump();
}

void ReaderController::_log_start_timing() {
  if (!picked_at_ || !content_at_) return;
  const double now = _now();
  const double pick_to_text = *content_at_ - *picked_at_;
  const double text_to_audio = (first_audio_at_ ? *first_audio_at_ : now) - *content_at_;
  const double audio_to_play = first_audio_at_ ? now - *first_audio_at_ : 0.0;
  const QString source = content_ ? upper_name(source_text(content_->source())) : QStringLiteral("?");
  log::warning(QString::asprintf(
      "reader timing: pick_to_text=%.2f text_to_audio=%.2f audio_to_play=%.2f source=%s chunks=%d chars=%d "
      "first_chars=%d rate=%.2f",
      pick_to_text, text_to_audio, audio_to_play, source.toUtf8().constData(), static_cast<int>(chunks_.size()),
      content_ ? static_cast<int>(unicode::length(content_->text())) : 0,
      chunks_.empty() ? 0 : static_cast<int>(unicode::length(chunks_.front().text)), player_->rate()));
  picked_at_.reset();
}

void ReaderController::_on_chunk_changed(int index) {
  if (index >= 0 && index < static_cast<int>(chunks_.size())) {
    _set_overlay_sentence(index);
    if (session_.accepts(session_.generation())) playing_index_ = index;
    alignment_anchor_ = std::max(alignment_anchor_, index);
    for (auto it = word_timings_.begin(); it != word_timings_.end();) {
      if (it->first < alignment_anchor_ - 1 || it->first > alignment_anchor_ + 1) it = word_timings_.erase(it);
      else ++it;
    }
    _pump_alignment();
    _filter_progress(index);
  }
  _pump();
}

// --- transport ---

void ReaderController::pause() {
  if (session_.phase() != ReaderPhase::reading) return;
  player_->pause();
  _set_state(ReaderPhase::paused);
  _set_overlay_phase(ReaderPhase::paused);
}

void ReaderController::resume() {
  resume_after_switch_ = true;
  if (session_.phase() != ReaderPhase::paused) return;
  player_->play();
  _set_state(ReaderPhase::reading);
  _set_overlay_phase(ReaderPhase::reading);
}

void ReaderController::retry() {
  if (session_.phase() != ReaderPhase::error || !failed_chunk_) return;
  cancel_event_->set();
  cancel_event_ = CancelEvent::make();
  resume_after_switch_ = true;
  session_.begin_buffering();
  _reset_ledger(*failed_chunk_);
  emit state_changed(session_.phase());
  _set_overlay_phase(ReaderPhase::buffering);
  _schedule_translations();
  _pump();
}

void ReaderController::replay() {
  if (session_.phase() == ReaderPhase::error) {
    retry();
    return;
  }
  if (session_.phase() != ReaderPhase::success) return;
  player_->stop();
  cancel_event_->set();
  cancel_event_ = CancelEvent::make();
  session_.begin_buffering();
  failed_chunk_.reset();
  _reset_ledger(0);
  emit state_changed(session_.phase());
  _set_overlay_phase(ReaderPhase::buffering);
  if (overlay_ && !chunks_.empty()) overlay_->set_sentence(chunks_.front().text);
  _pump();
}

void ReaderController::set_speed(double rate) {
  if (!player_->set_rate(rate)) return;
  if (o_.settings) {
    o_.settings->reader_speed = rate;
    try {
      o_.settings->save();
    } catch (...) {
    }
  }
}

void ReaderController::_playback_finished() {
  if (preview_active_) {
    _finish_preview(QString());
    return;
  }
  _finished();
}

void ReaderController::_finished() {
  const ReaderPhase phase = session_.phase();
  if (phase != ReaderPhase::reading && phase != ReaderPhase::paused) return;
  _set_state(ReaderPhase::success);
  cancel_event_->set();
  _clear_alignment();
  // A vision rest that failed after the head ends the reading with what was heard, and says why.
  _set_overlay_phase(ReaderPhase::success, vision_rest_failed_ ? QString(VISION_FAILED) : QString());
  if (vision_rest_failed_) o_.status(VISION_FAILED);
}

void ReaderController::_player_error(const QString& message) {
  const bool coded = message == QLatin1String(PLAYBACK_FAILED_CODE);
  if (preview_active_) {
    _finish_preview(coded ? QString(PREVIEW_UNAVAILABLE) : message);
    return;
  }
  if (active()) _error(coded ? QString(SPEECH_UNAVAILABLE) : message);
}

void ReaderController::_error(const QString& message) {
  if (!chunks_.empty()) failed_chunk_ = std::max(floor_, playing_index_);
  cancel_event_->set();
  cancel_translations();
  player_->stop();
  log::warning(QString::asprintf(
      "reader error: %s | pick=%s phase=%s source=%s chars=%d", message.toUtf8().constData(),
      pick_ ? upper_name(pick_text(pick_->kind)).toUtf8().constData() : "-",
      upper_name(phase_text(session_.phase())).toUtf8().constData(),
      content_ ? upper_name(source_text(content_->source())).toUtf8().constData() : "-",
      content_ ? static_cast<int>(unicode::length(content_->text())) : 0));
  _dispose_picker();
  highlight_.reset();
  pick_.reset();
  region_frame_.reset();
  awaiting_rest_ = false;
  if (session_.phase() != ReaderPhase::error) session_.fail();
  _clear_alignment();
  emit state_changed(session_.phase());
  _set_overlay_phase(ReaderPhase::error, message);
  o_.status(message);
}

bool ReaderController::cancel() {
  cancel_event_->set();
  cancel_translations();
  _cancel_preview();
  session_.cancel();
  emit state_changed(session_.phase());
  player_->stop();
  content_.reset();
  chunks_.clear();
  source_units_.clear();
  units_.clear();
  translations_.clear();
  output_language_.reset();
  chooser_open_ = false;
  failed_chunk_.reset();
  highlight_.reset();
  pick_.reset();
  region_frame_.reset();
  awaiting_rest_ = false;
  vision_rest_failed_ = false;
  _close_filter();
  ++pointer_request_;
  o_.accessibility->forget_text_map();
  _reset_ledger(0);
  _dispose_picker();
  _hide_overlay(true);
  return true;
}

void ReaderController::close() {
  cancel();
  const double deadline = _now() + CLOSE_FILTERS_S;
  auto closing = std::move(filters_closing_);
  filters_closing_.clear();
  for (auto& session : closing) {
    try {
      session->join(std::max(0.0, deadline - _now()));
      if (auto end = session->end_now()) _record_filter_usage(*end);
    } catch (...) {
    }
  }
  _finish_retiring_overlays();
  runner_.close(std::max(0.0, deadline - _now()));
  o_.accessibility->close();
}

// --- the card ---

void ReaderController::_show_overlay(const std::optional<ReaderContent>& content) {
  if (!overlay_ && o_.overlay_factory) {
    overlay_ = o_.overlay_factory(_reduced_motion());
    if (overlay_) {
      QPointer<ReaderController> self(this);
      overlay_->on_previous = [self] { if (self) self->player_->previous(); };
      overlay_->on_pause = [self] { if (self) self->pause(); };
      overlay_->on_resume = [self] { if (self) self->resume(); };
      overlay_->on_play = [self] { if (self) self->replay(); };
      overlay_->on_next = [self] { if (self) self->player_->next(); };
      overlay_->on_stop = [self] { if (self) self->cancel(); };
      overlay_->on_speed = [self](double rate) { if (self) self->set_speed(rate); };
      overlay_->on_language = [self] { if (self) emit self->language_chooser_requested(); };
    }
  }
  if (!overlay_) return;
  overlay_->set_content(content);
  bool available = false;
  try {
    available = o_.translation_available && o_.translation_available();
  } catch (...) {
  }
  overlay_->set_translation_available(available);
  overlay_->set_output_language(output_language_);
  overlay_->set_voice(o_.settings ? o_.settings->reader_voice : QStringLiteral("Kore"));
  overlay_->set_text_visible(o_.settings ? o_.settings->show_reader_text : true);
  const double speed = o_.settings ? o_.settings->reader_speed : 1.0;
  player_->set_rate(speed);
  overlay_->set_speed(speed);
  overlay_->set_phase(content ? ReaderPhase::buffering : ReaderPhase::extracting, QString());
  if (QScreen* screen = _overlay_screen()) overlay_->place_on_screen(screen);
  overlay_->show();
}

QScreen* ReaderController::_overlay_screen() const {
  if (selection_) {
    const QString name = selection_->snapshot().screen_name;
    for (QScreen* screen : QGuiApplication::screens())
      if (screen->name() == name) return screen;
  }
  try {
    if (o_.target) {
      if (QScreen* screen = capture::screen_for_target(o_.target())) return screen;
    }
  } catch (...) {
  }
  if (QScreen* screen = QGuiApplication::screenAt(QCursor::pos())) return screen;
  return QGuiApplication::primaryScreen();
}

void ReaderController::_set_overlay_phase(ReaderPhase phase, const QString& message) {
  if (overlay_) overlay_->set_phase(phase, message);
}

void ReaderController::_set_overlay_sentence(int index) {
  media_ms_ = 0;
  if (overlay_ && index >= 0 && index < static_cast<int>(chunks_.size())) {
    overlay_->set_sentence(chunks_[index].text);
    overlay_->set_word(-1);
  }
}

void ReaderController::_hide_overlay(bool animated) {
  std::shared_ptr<Card> card = std::move(overlay_);
  overlay_.reset();
  if (card) {
    retiring_.push_back(card);
    if (animated) {
      QPointer<ReaderController> self(this);
      std::weak_ptr<Card> weak = card;
      card->dismiss([self, weak] {
        if (!self) return;
        auto retired = weak.lock();
        auto found = std::find(self->retiring_.begin(), self->retiring_.end(), retired);
        if (retired && found != self->retiring_.end()) {
          self->retiring_.erase(found);
          retired->destroy();
        }
      });
    }
  }
  if (!animated) _finish_retiring_overlays();  // hides and deletes this card and every one still retiring
}

void ReaderController::_finish_retiring_overlays() {
  auto cards = std::move(retiring_);
  retiring_.clear();
  for (auto& card : cards) {
    card->hide();
    card->destroy();
  }
}

void ReaderController::_on_audio_level(double level) {
  if (preview_active_ || !overlay_) return;
  overlay_->set_audio_level(session_.phase() == ReaderPhase::reading ? level : 0.0);
}

void ReaderController::_on_media_position(int index, double ms) {
  if (preview_active_ || !overlay_ || session_.phase() != ReaderPhase::reading || index != playing_index_) return;
  media_ms_ = ms;
  const bool on = o_.settings && o_.settings->reader_word_alignment;
  auto found = word_timings_.find(index);
  overlay_->set_word(on && found != word_timings_.end() ? alignment::word_at(found->second, ms) : -1);
}

void ReaderController::_pump_alignment() {
  if (!o_.aligner || !o_.settings || !o_.settings->reader_word_alignment) {
    alignment_pending_.clear();
    return;
  }
  while (!alignment_pending_.empty()) {
    auto& [index, audio] = alignment_pending_.front();
    if (index < std::max(0, alignment_anchor_ - 1) || !session_.accepts(session_.generation())) {
      alignment_pending_.erase(alignment_pending_.begin());
      continue;
    }
    if (alignment_jobs_.size() >= MAX_CONCURRENT_REQUESTS) break;
    const int generation = session_.generation();
    const int chunk = index;
    const int token = request_token_.count(chunk) ? request_token_[chunk] : 0;
    const TTSChunk taken = audio;
    alignment_pending_.erase(alignment_pending_.begin());
    alignment_jobs_.insert({generation, chunk, token});
    const QString text = chunks_[chunk].text;
    auto align = o_.aligner;
    auto key = o_.key;
    CancelEventPtr cancel = cancel_event_;
    MailboxPtr mailbox = mailbox_;
    QPointer<ReaderController> self(this);
    UsageCallback usage = [mailbox, self](const Json& event) {
      mailbox->post([self, event] {
        if (self) self->_record_usage(event);
      });
    };
    _run_alignment([=] {
      std::vector<alignment::Timing> timings;
      try {
        timings = align(key ? key() : QString(), text, taken.pcm, taken.metadata, cancel, usage);
      } catch (...) {
        timings.clear();
      }
      mailbox->post([self, generation, chunk, token, timings] {
        if (self) self->_on_alignment(generation, chunk, token, timings);
      });
    });
  }
}

void ReaderController::_on_alignment(int generation, int index, int token, std::vector<alignment::Timing> timings) {
  auto job = alignment_jobs_.find({generation, index, token});
  if (job == alignment_jobs_.end()) return;
  alignment_jobs_.erase(job);
  const bool on = o_.settings && o_.settings->reader_word_alignment;
  auto owner = request_token_.find(index);
  if (on && session_.accepts(generation) && owner != request_token_.end() && owner->second == token &&
      index >= std::max(floor_, alignment_anchor_ - 1) && index <= alignment_anchor_ + 1) {
    word_timings_[index] = timings;
    if (index == playing_index_ && overlay_) overlay_->set_word(alignment::word_at(timings, media_ms_));
  }
  _pump_alignment();
}

void ReaderController::_clear_alignment() {
  alignment_pending_.clear();
  word_timings_.clear();
}

// --- translation ---

int ReaderController::_source_at(int index) const {
  if (!units_.empty()) {
    if (index >= 0 && index < static_cast<int>(units_.size())) return units_[index].source_id;
    return 0;
  }
  qsizetype before = 0;
  for (int i = 0; i < std::max(0, index) && i < static_cast<int>(chunks_.size()); ++i)
    before += unicode::length(chunks_[i].text);
  for (const auto& sentence : source_units_)
    if (sentence.end > before) return sentence.id;
  return source_units_.empty() ? 0 : source_units_.back().id;
}

int ReaderController::_index_of_source(int id) const {
  if (!units_.empty()) return translation::first_unit_of_source(units_, id).value_or(0);
  if (chunks_.empty()) return 0;
  const translation::SourceSentence* sentence = nullptr;
  for (const auto& candidate : source_units_)
    if (candidate.id == id) sentence = &candidate;
  if (!sentence) return 0;
  qsizetype total = 0;
  for (int i = 0; i < static_cast<int>(chunks_.size()); ++i) {
    total += unicode::length(chunks_[i].text);
    if (total > sentence->start) return i;
  }
  return static_cast<int>(chunks_.size()) - 1;
}

void ReaderController::open_language_chooser() {
  if (chooser_open_) return;
  chooser_open_ = true;
  anchor_ = _source_at(std::max(0, playing_index_));
  const ReaderPhase phase = session_.phase();
  play_intent_ = phase == ReaderPhase::reading || phase == ReaderPhase::buffering;
  if (phase == ReaderPhase::reading) {
    player_->pause();
    _set_state(ReaderPhase::paused);
    _set_overlay_phase(ReaderPhase::paused);
  }
}

void ReaderController::dismiss_language_chooser() {
  if (!chooser_open_) return;
  chooser_open_ = false;
  if (play_intent_ && session_.phase() == ReaderPhase::paused) resume();
}

void ReaderController::set_output_language(const std::optional<QString>& target) {
  if (target == output_language_) {
    dismiss_language_chooser();
    return;
  }
  chooser_open_ = false;
  if (source_units_.empty()) {
    output_language_ = target;
    return;
  }
  const int anchor = anchor_;
  resume_after_switch_ = play_intent_;
  cancel_translations();
  player_->stop();
  cancel_event_->set();
  cancel_event_ = CancelEvent::make();
  output_language_ = target;
  translations_.clear();
  session_.begin_language();
  _rebuild_chunks();
  failed_chunk_.reset();
  _reset_ledger(_index_of_source(anchor));
  emit state_changed(session_.phase());
  _set_overlay_phase(ReaderPhase::buffering,
                     target ? QStringLiteral("Translating to ") + langs::english_name(*target) + QStringLiteral("…")
                            : QString());
  if (overlay_) overlay_->begin_translation_reveal();
  _schedule_translations();
  _pump();
}

void ReaderController::cancel_translations() {
  if (overlay_) overlay_->cancel_translation_reveal();
  for (auto& [id, flag] : translation_cancels_) flag->set();
  translation_cancels_.clear();
  translation_attempts_.clear();
}

void ReaderController::_reset_translation_state() {
  resume_after_switch_ = true;
  output_language_.reset();
  translations_.clear();
  chooser_open_ = false;
}

void ReaderController::_schedule_translations() {
  if (!output_language_ || !o_.translator || !session_.accepts(session_.generation())) return;
  const int start = _source_at(std::max(floor_, playing_index_));
  std::vector<int> chosen;
  for (const auto& sentence : source_units_) {
    if (chosen.size() >= 2) break;
    if (sentence.id < start || translations_.count(sentence.id) || translation_cancels_.count(sentence.id)) continue;
    if (blank(sentence.text)) {
      translations_[sentence.id] = sentence.text;
      continue;
    }
    chosen.push_back(sentence.id);
  }
  for (int id : chosen) {
    if (translation_cancels_.size() >= MAX_CONCURRENT_REQUESTS) break;
    _dispatch_translation(id);
  }
}

void ReaderController::_dispatch_translation(int id) {
  const int attempt = ++translation_next_attempt_;
  CancelEventPtr flag = CancelEvent::make();
  translation_cancels_[id] = flag;
  translation_attempts_[id] = attempt;
  const int generation = session_.generation();
  const QString target = *output_language_;
  auto translate = o_.translator;
  const translation::SourceSentence sentence = source_units_[id];
  const auto parts = translation::translation_parts(sentence);
  const QString context = id > 0 ? source_units_[id - 1].text : QString();
  MailboxPtr mailbox = mailbox_;
  QPointer<ReaderController> self(this);
  _run([=] {
    QStringList kept;
    std::optional<QString> code;
    QString before = context;
    for (const auto& [part_id, part_text] : parts) {
      if (flag->is_set()) {
        code = QStringLiteral("cancelled");
        break;
      }
      try {
        const auto result = translate({part_id, part_text}, target, before, flag);
        mailbox->post([self, generation, result] {
          if (self) self->_record_translation_usage(generation, result);
        });
        if (result.units.empty()) throw text::translation::TranslationError(QStringLiteral("invalid_response"));
        kept << unicode::strip(result.units.front().text);
        before = part_text;
      } catch (const text::translation::TranslationError& error) {
        code = error.code();
      } catch (...) {
        code = QStringLiteral("upstream");
      }
      if (code) {
        Json event = {{"category", "translation"},
                      {"model", text::translation::MODEL.toStdString()},
                      {"status", flag->is_set() ? "cancelled" : "failed"}};
        mailbox->post([self, event] {
          if (self) self->_record_usage(event);
        });
        break;
      }
    }
    std::optional<QString> result;
    if (!code) result = kept.join(QLatin1Char(' '));
    mailbox->post([self, generation, id, attempt, result, code] {
      if (self) self->_on_translation(generation, id, attempt, result, code);
    });
  });
}

void ReaderController::_on_translation(int generation, int id, int attempt, std::optional<QString> result,
                                       std::optional<QString> code) {
  if (!session_.accepts(generation)) return;
  auto current = translation_attempts_.find(id);
  if (current == translation_attempts_.end() || current->second != attempt || translations_.count(id)) return;
  translation_attempts_.erase(current);
  translation_cancels_.erase(id);
  if (!result || code) {
    log::warning(QString::asprintf("reader translate: sentence=%d failed=%s", id,
                                   (code ? *code : QStringLiteral("upstream")).toUtf8().constData()));
    _error(TRANSLATION_FAILED);
    return;
  }
  translations_[id] = *result;
  const auto placeholder = translation::first_unit_of_source(units_, id);
  if (placeholder && *placeholder < static_cast<int>(chunks_.size()) && chunks_[*placeholder].text.isEmpty()) {
    const int at = *placeholder;
    std::vector<translation::SourceSentence> one;
    for (const auto& sentence : source_units_)
      if (sentence.id == id) one.push_back(sentence);
    auto grown = translation::reading_units(one, &translations_, output_language_);
    if (grown.empty()) grown.push_back({id, 0, *result, *output_language_});
    units_.erase(units_.begin() + at);
    chunks_.erase(chunks_.begin() + at);
    for (std::size_t i = 0; i < grown.size(); ++i) {
      units_.insert(units_.begin() + at + static_cast<long>(i), grown[i]);
      chunks_.insert(chunks_.begin() + at + static_cast<long>(i), ReadingChunk{grown[i].text});
    }
    if (at == floor_ && overlay_) overlay_->set_sentence(grown.front().text);
  }
  _schedule_translations();
  _pump();
}

void ReaderController::_record_translation_usage(int generation, const text::translation::TranslationResult& result) {
  if (!o_.usage) return;
  try {
    records::usage::Call call;
    call.metadata = nullptr;
    call.finished = true;
    call.category = QStringLiteral("translation");
    call.model = text::translation::MODEL;
    call.estimate_cost = text::translation::translation_cost(result.input_tokens, result.output_tokens);
    call.status = session_.accepts(generation) ? QStringLiteral("completed") : QStringLiteral("cancelled");
    o_.usage->record(QStringLiteral("translate-") + result.request_id, 0, call);
  } catch (...) {
    log::warning(QStringLiteral("reader: could not record translation usage"));
  }
}

// --- the skip-unrelated filter ---

bool ReaderController::_filter_wanted() const {
  try {
    return o_.settings && o_.settings->reader_skip_unrelated && o_.filter_factory && o_.filter_available &&
           o_.filter_available();
  } catch (...) {
    return false;
  }
}

bool ReaderController::filter_pending() const { return filter_ && !filter_done_; }

std::shared_ptr<filter::FilterSession> ReaderController::_open_filter() {
  _close_filter();
  if (!_filter_wanted()) return nullptr;
  try {
    if (!filter::eligible_process(o_.process_of(target_.hwnd))) return nullptr;
  } catch (...) {
    return nullptr;
  }
  const int generation = extraction_generation_;
  CancelEventPtr cancel = CancelEvent::make();
  MailboxPtr mailbox = mailbox_;
  QPointer<ReaderController> self(this);
  // The session is known to the emit callback once it is built.
  auto holder = std::make_shared<std::weak_ptr<filter::FilterSession>>();
  filter::FilterSession::Emit emit_event = [mailbox, self, generation, holder](const QString& kind,
                                                                                const Json& payload) {
    std::shared_ptr<filter::FilterSession> session = holder->lock();
    mailbox->post([self, generation, session, kind, payload] {
      if (self) self->_on_filter_event(generation, session, kind, payload);
    });
  };
  std::shared_ptr<filter::FilterSession> session;
  try {
    session = o_.filter_factory(emit_event, cancel);
  } catch (...) {
    log::warning(QStringLiteral("reader filter: could not start ") + describe_current());
    return nullptr;
  }
  if (!session) return nullptr;
  *holder = session;
  filter_ = session;
  filter_done_ = false;
  filter_backlog_.clear();
  filter_marks_.clear();
  filter_language_set_ = false;
  return session;
}

void ReaderController::_close_filter() {
  std::shared_ptr<filter::FilterSession> session = std::move(filter_);
  filter_.reset();
  filter_done_ = true;
  _stop_silence();
  filter_backlog_.clear();
  filter_marks_.clear();
  if (!session) return;
  if (session->used()) filters_closing_.push_back(session);
  try {
    session->close();
  } catch (...) {
  }
}

void ReaderController::_filter_walked(int generation, const std::optional<PointText>& found) {
  (void)generation;
  if (awaiting_rest_) {
    awaiting_rest_ = false;
    _pump();
    return;
  }
  if (session_.phase() == ReaderPhase::extracting && selection_) {
    if (!found || blank(found->text)) _close_filter();
    _read_point(generation, found, overlay_rects(selection_.get(), found));
  }
}

void ReaderController::_filter_not_offered(const std::optional<PointText>& found) {
  const bool declined = filter_ && filter_->declined();
  _close_filter();
  log::warning(QStringLiteral("reader filter: not offered (%1)")
                   .arg(declined ? QStringLiteral("a comment or sidebar start")
                                 : QStringLiteral("the page text could not be matched at the click")));
  if (!declined && found && !blank(found->text) && overlay_) overlay_->show_note(filter::NOTE);
}

void ReaderController::_on_filter_event(int generation, const std::shared_ptr<filter::FilterSession>& session,
                                        const QString& kind, const Json& payload) {
  if (kind == QLatin1String("end") && payload.is_object()) {
    _record_filter_usage(payload);
    auto found = std::find(filters_closing_.begin(), filters_closing_.end(), session);
    if (found != filters_closing_.end()) filters_closing_.erase(found);
  }
  if (!session || session != filter_ || generation != extraction_generation_ || session_.phase() == ReaderPhase::idle)
    return;
  if (silence_running_) _start_silence();
  if (kind == QLatin1String("append")) {
    // The session hands on each run as {"text", "paragraph"}: the text and its candidate number.
    if (payload.is_object() && payload.contains("text") && payload["text"].is_string()) {
      const Json& number = payload.contains("paragraph") ? payload["paragraph"] : Json();
      _append_filtered(QString::fromStdString(payload["text"].get<std::string>()),
                       number.is_number_integer() ? number.get<int>() : 0);
    }
  } else if (kind == QLatin1String("note")) {
    if (overlay_ && payload.is_string()) overlay_->show_note(QString::fromStdString(payload.get<std::string>()));
    log::warning(QStringLiteral("reader filter: reading everything"));
  } else if (kind == QLatin1String("end")) {
    filter_done_ = true;
    _stop_silence();
    awaiting_rest_ = false;
    auto text_of = [&](const char* name) {
      return payload.contains(name) && payload[name].is_string() ? QString::fromStdString(payload[name].get<std::string>())
                                                                 : QString();
    };
    const int calls = payload.contains("calls") && payload["calls"].is_number() ? payload["calls"].get<int>() : 0;
    log::warning(QStringLiteral("reader filter: %1 (%2), %3 questions").arg(text_of("status"), text_of("reason")).arg(calls));
    _pump();
  }
}

void ReaderController::_append_filtered(const QString& text, int candidate) {
  if (text.isEmpty()) return;
  if (!content_ || chunks_.empty()) {
    filter_backlog_.push_back({text, candidate});
    return;
  }
  filter_marks_.push_back({unicode::length(content_->text()), candidate});
  QString language = content_->language();
  if (!filter_language_set_) {
    filter_language_set_ = true;
    language = _language(content_->text() + text);
  }
  for (ReadingChunk& chunk : _extra_chunks(text, true)) chunks_.push_back(std::move(chunk));
  content_ = ReaderContent(content_->text() + text, content_->source(), content_->complete(), language);
  if (overlay_) overlay_->set_content(content_);
  _pump();
}

void ReaderController::_filter_progress(int index) {
  if (!filter_ || filter_marks_.empty() || source_units_.empty()) return;
  try {
    const int id = _source_at(index);
    qsizetype start = 0;
    for (const auto& sentence : source_units_)
      if (sentence.id == id) start = sentence.start;
    int candidate = 0;
    for (const auto& [offset, number] : filter_marks_)
      if (offset <= start) candidate = number;
    filter_->progress(candidate);
  } catch (...) {
  }
}

void ReaderController::_on_waiting_changed(bool waiting) {
  voice_waiting_ = waiting;
  if (overlay_) overlay_->set_waiting(waiting && session_.phase() == ReaderPhase::reading);
  if (waiting && filter_pending()) {
    bool ahead = false;
    for (int i = std::max(0, playing_index_ + 1); i < static_cast<int>(chunks_.size()); ++i)
      if (!chunks_[i].text.isEmpty()) ahead = true;
    if (!ahead && !filter_marks_.empty()) {
      int highest = 0;
      for (const auto& mark : filter_marks_) highest = std::max(highest, mark.second);
      try {
        filter_->progress(highest);
      } catch (...) {
      }
    }
    _start_silence();
  } else {
    _stop_silence();
  }
}

void ReaderController::_start_silence() {
  const int token = ++silence_token_;
  silence_running_ = true;
  QPointer<ReaderController> self(this);
  o_.scheduler->single_shot(FILTER_SILENCE_MS, [self, token] {
    if (!self || token != self->silence_token_ || !self->silence_running_) return;
    self->silence_running_ = false;
    self->_filter_went_silent();
  });
}

void ReaderController::_stop_silence() {
  ++silence_token_;
  silence_running_ = false;
}

void ReaderController::_filter_went_silent() {
  if (!voice_waiting_ || !filter_pending()) return;
  log::warning(QStringLiteral("reader filter: no answer for %1 s; the reading ends here").arg(FILTER_SILENCE_MS / 1000));
  _close_filter();
  awaiting_rest_ = false;
  _pump();
}

void ReaderController::_record_filter_usage(const Json& payload) {
  if (!o_.usage) return;
  try {
    records::usage::Call call;
    call.finished = true;
    call.category = QStringLiteral("reader_filter");
    call.model = filter::MODEL;
    call.estimate_cost = payload.contains("cost") && payload["cost"].is_number() ? payload["cost"].get<double>() : 0.0;
    if (payload.contains("status") && payload["status"].is_string())
      call.status = QString::fromStdString(payload["status"].get<std::string>());
    const double cost = o_.usage->record(_usage_id(QStringLiteral("filter-")), 0, call);
    emit usage_updated(cost);
  } catch (...) {
  }
}

// --- voice preview and usage ---

bool ReaderController::preview(const QString& voice, const QString& language) {
  if (is_active(session_.phase())) return false;
  _cancel_preview();
  const QString text = fixed_preview_text(language);
  const QString path = fixed_voice_preview_path(voice, language);
  const int generation = -(++preview_generation_);
  preview_cancel_ = CancelEvent::make();
  preview_active_ = true;
  preview_target_ = {voice, language};
  emit state_changed(session_.phase());
  emit preview_state(voice, language, QStringLiteral("loading"));
  std::optional<QByteArray> cached;
  try {
    cached = load_voice_preview(path);
  } catch (...) {
    cached.reset();
  }
  if (cached) {
    player_->load({{cached->mid(44), Json{{"sample_rate", 24000}}}}, generation);
    player_->mark_complete(generation);
    player_->play();
    return true;
  }
  auto speak = o_.tts;
  auto key = o_.key;
  CancelEventPtr cancel = preview_cancel_;
  MailboxPtr mailbox = mailbox_;
  QPointer<ReaderController> self(this);
  UsageCallback usage = [mailbox, self](const Json& event) {
    Json copy = event;
    if (copy.is_object()) copy["category"] = "preview";
    mailbox->post([self, copy] {
      if (self) self->_record_usage(copy);
    });
  };
  _run([=] {
    std::optional<TTSChunk> audio;
    std::optional<TTSStreamError> failure;
    bool failed = false;
    try {
      if (!speak) throw TTSStreamError(TTS_UNAVAILABLE_MESSAGE);
      audio = speak(key ? key() : QString(), text, voice, language, generation, cancel, usage, {});
    } catch (const TTSStreamError& error) {
      failure = error;
      failed = true;
    } catch (...) {
      failed = true;
    }
    mailbox->post([self, generation, path, text, audio, failure, failed] {
      if (self) self->_on_preview_ready(generation, path, text, audio, failure, failed);
    });
  });
  return true;
}

void ReaderController::_on_preview_ready(int generation, const QString& path, const QString& text,
                                         std::optional<TTSChunk> audio, std::optional<TTSStreamError> failure,
                                         bool failed) {
  if (generation != -preview_generation_ || !preview_active_) return;
  if (failed || !audio || audio->pcm.isEmpty()) {
    _finish_preview(_speech_failure(failure, PREVIEW_UNAVAILABLE));
    return;
  }
  QByteArray wav;
  try {
    wav = wav_pcm(audio->pcm, audio->metadata);
  } catch (...) {
    _finish_preview(PREVIEW_UNAVAILABLE);
    return;
  }
  try {
    store_voice_preview(path, wav);
  } catch (const std::invalid_argument&) {
    // A sample that fails validation is not played.
    _finish_preview(PREVIEW_UNAVAILABLE);
    return;
  } catch (...) {
    // The cache could not be written: the sample still plays, it is only not kept.
  }
  _record_tts(*audio, text, QStringLiteral("completed"), QStringLiteral("preview"));
  try {
    player_->load({{audio->pcm, audio->metadata}}, generation);
    player_->mark_complete(generation);
    player_->play();
  } catch (...) {
    _finish_preview(PREVIEW_UNAVAILABLE);
  }
}

void ReaderController::_finish_preview(const QString& message) {
  if (!preview_active_) return;
  preview_active_ = false;
  preview_cancel_.reset();
  emit preview_state(preview_target_.first, preview_target_.second, QStringLiteral("idle"));
  emit state_changed(session_.phase());
  if (!message.isEmpty()) o_.status(message);
}

void ReaderController::_cancel_preview() {
  if (preview_cancel_) preview_cancel_->set();
  if (preview_active_) {
    player_->stop();
    emit preview_state(preview_target_.first, preview_target_.second, QStringLiteral("idle"));
  }
  preview_active_ = false;
}

double ReaderController::pcm_seconds(const QByteArray& pcm, const Json& metadata) {
  double rate = 24000;
  if (metadata.is_object() && metadata.contains("sample_rate") && metadata["sample_rate"].is_number() &&
      !metadata["sample_rate"].is_boolean()) {
    const double given = metadata["sample_rate"].get<double>();
    if (std::isfinite(given) && given > 0) rate = given;
  }
  return static_cast<double>(pcm.size()) / (2.0 * rate);
}

void ReaderController::_record_tts(const TTSChunk& audio, const QString& text, const QString& status,
                                   const QString& category) {
  const double seconds = pcm_seconds(audio.pcm, audio.metadata);
  if (o_.usage) {
    try {
      records::usage::Call call;
      call.metadata = audio.metadata;
      call.finished = true;
      call.category = category;
      call.model = TTS_MODEL;
      call.estimate_cost = records::usage::estimate_tts(seconds, audio.metadata, text).cost;
      call.status = status;
      const double cost = o_.usage->record(_usage_id(QStringLiteral("reader-")), seconds, call);
      emit usage_updated(cost);
    } catch (...) {
    }
  }
  if (o_.stats && status == QLatin1String("completed") && category == QLatin1String("tts")) {
    try {
      o_.stats->record_reading(text, seconds);
    } catch (...) {
    }
  }
}

void ReaderController::_record_usage(const Json& event) {
  if (!o_.usage || !event.is_object()) return;
  try {
    auto text_of = [&](const char* name, const QString& fallback) {
      return event.contains(name) && event[name].is_string() ? QString::fromStdString(event[name].get<std::string>())
                                                             : fallback;
    };
    records::usage::Call call;
    call.metadata = event.contains("metadata") ? event["metadata"] : Json();
    const QString status = text_of("status", QString());
    call.finished = status == QLatin1String("completed");
    call.category = text_of("category", QStringLiteral("visual"));
    call.model = text_of("model", QString());
    if (event.contains("estimate_cost") && event["estimate_cost"].is_number())
      call.estimate_cost = event["estimate_cost"].get<double>();
    if (!status.isEmpty()) call.status = status;
    const double seconds =
        event.contains("seconds") && event["seconds"].is_number() ? event["seconds"].get<double>() : 0.0;
    const double cost = o_.usage->record(_usage_id(QStringLiteral("reader-")), seconds, call);
    emit usage_updated(cost);
  } catch (...) {
  }
}

QString ReaderController::_usage_id(const QString& prefix) const {
  if (o_.random_hex) return prefix + o_.random_hex();
  return prefix + QUuid::createUuid().toString(QUuid::Id128);
}

void ReaderController::_queue_usage(const Json& event) {
  QPointer<ReaderController> self(this);
  mailbox_->post([self, event] {
    if (self) self->_record_usage(event);
  });
}

QString ReaderController::_tts_language() const {
  if (output_language_) return *output_language_;
  if (content_ && content_->language() != QLatin1String("und")) {
    if (auto code = langs::normalize(content_->language())) return *code;
  }
  return _language(content_ ? content_->text() : QString());
}

}  // namespace vesk::reader
