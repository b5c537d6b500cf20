// The reader controller's pointer questions and the picker's picks, read through the lanes, the passage or vision.
#include "reader/reader_controller_internal.h"

#include "core/log.h"
#include "core/unicode.h"

namespace vesk::reader {

namespace {

// The page walk's view of a filter session (on the pointer lane's thread).
class SessionSink final : public text_map::FilterSink {
 public:
  // Shares ownership of the session, so the page walk can go on calling it after the controller
  // has closed it and let go.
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
  // The two RawFacts are separate types with the same name. A fact added to one reaches the filter
  // only if it is copied here too.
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

}  // namespace

// --- pointer questions ---

void ReaderController::pointer_hovered(QPoint point) {
  // Asked only while selecting. After a pick, another question would raise pointer_request_ and
  // make the pick's own answer stale.
  if (session_.phase() == ReaderPhase::selecting) query_points(QStringLiteral("hover"), {point});
}

void ReaderController::dragged(QPoint from, QPoint to) {
  if (session_.phase() == ReaderPhase::selecting) query_points(QStringLiteral("drag"), {from, to});
}

// Turns the picker's points into physical ones and asks either the practice passage or the
// accessibility lane. Both answer through the mailbox into on_pointer, so the callers never wait
// for a result.
void ReaderController::query_points(const QString& kind, const std::vector<QPoint>& points) {
  if (!selection_) return;
  std::vector<capture::PhysicalPoint> physical;
  for (const QPoint& point : points) physical.push_back(capture::to_physical_point(selection_->snapshot(), point));
  // Raising the number makes the answers to all earlier questions stale. The head and the full
  // answer of one "read_from" share a number, so both get through.
  const int request = ++pointer_request_;
  const int generation = session_.generation();
  // The passage is tried before open_filter, so a click it answers starts no filter session.
  if (practice_answer(kind, physical, generation, request)) return;

  MailboxPtr mailbox = mailbox_;
  std::shared_ptr<filter::FilterSession> session;
  if (kind == QLatin1String("read_from")) session = open_filter();
  QPointer<ReaderController> self(this);
  // Everything is captured by value, because the answer may come after this call has returned or
  // the controller is gone.
  auto deliver = [mailbox, self, generation, request](const QString& answer_kind, std::optional<PointText> result) {
    mailbox->post([self, generation, request, answer_kind, result] {
      if (self) self->on_pointer(generation, request, answer_kind, result);
    });
  };
  accessibility::HeadCallback head;
  // Only a click gets a head: its first sentence arrives under a kind of its own, so it can be
  // spoken while the rest of the page is still being walked.
  if (kind == QLatin1String("read_from")) {
    head = [deliver](const PointText& text) { deliver(QStringLiteral("read_from_head"), text); };
  }
  // The lane holds the sink while it holds the question's callback.
  std::shared_ptr<SessionSink> sink = session ? std::make_shared<SessionSink>(session) : nullptr;
  std::vector<os::Point> os_points;
  for (const auto& point : physical) os_points.push_back({point.x, point.y});
  // The answer callback captures sink without using it. That copy keeps the object alive behind
  // the raw pointer passed last, so the capture must stay.
  o_.accessibility->pointer_query(
      kind, generation, target_.hwnd, os_points,
      [deliver, kind, sink](std::optional<PointText> result) { deliver(kind, std::move(result)); }, head, sink.get());
}

// Returns true when the practice passage has taken the question, even if its answer is empty.
// False sends the question on to the lane, and so does any failure here.
bool ReaderController::practice_answer(const QString& kind, const std::vector<capture::PhysicalPoint>& physical,
                                        int generation, int request) {
  if (!o_.practice || !selection_ || physical.empty()) return false;
  std::optional<std::pair<std::shared_ptr<PracticePassage>, os::Hwnd>> found;
  try {
    found = o_.practice();
  } catch (...) {
    return false;
  }
  // The passage answers only when its window is the one the picker was opened over.
  if (!found || !found->first || found->second == 0 || found->second != target_.hwnd) return false;
  const capture::MonitorSnapshot& snapshot = selection_->snapshot();
  std::vector<QPointF> points;
  for (const auto& point : physical) points.push_back(capture::from_physical_point(snapshot, QPointF(point.x, point.y)));
  // The rectangles become physical, as in the lane's answers, because on_pointer maps every answer
  // back to overlay coordinates in the same way.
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
    // The first point alone decides whether the passage answers, so a drag that starts inside it
    // and ends outside is still its own.
    if (!found->first->claims(points.front())) return false;
    answer = convert(found->first->query(kind, points));
    // The hover answer at the same point serves as the head.
    if (kind == QLatin1String("read_from")) head = convert(found->first->query(QStringLiteral("hover"), {points.front()}));
  } catch (...) {
    return false;
  }
  QPointer<ReaderController> self(this);
  // Posted ahead of the full answer, because on_pointer starts the reading with the head and then
  // extends it.
  if (head) {
    mailbox_->post([self, generation, request, head] {
      if (self) self->on_pointer(generation, request, QStringLiteral("read_from_head"), head);
    });
  }
  mailbox_->post([self, generation, request, kind, answer] {
    if (self) self->on_pointer(generation, request, kind, answer);
  });
  return true;
}

// All pointer answers end here. Old requests are dropped first, then answers for a session or
// extraction that is over; what remains goes to the filter, to a reading that waits for its rest,
// or to the picker.
void ReaderController::on_pointer(int generation, int request, const QString& kind, std::optional<PointText> result) {
  if (request != pointer_request_) return;
  const bool read_from = kind == QLatin1String("read_from");
  // The full answer to a click may come when its head is already being read. It is then checked
  // against the extraction's generation and any active phase, rather than by the session.
  const bool late = read_from && (awaiting_rest_ || (filter_ && filter_->used()));
  if (late ? !accepts_extraction(generation) : !session_.accepts(generation)) return;
  std::optional<PointText> found = result;
  // A session that was used supplies the text itself. One that was not is closed, and the answer
  // is handled below as if there had been no filter.
  if (read_from && filter_) {
    if (filter_->used()) {
      filter_walked(generation, found);
      return;
    }
    filter_not_offered(found);
  }
  if (read_from && awaiting_rest_) {
    // An empty answer still goes through here, since extend_content also ends the wait and lets
    // the reading finish after the head.
    extend_content(found ? std::optional<QString>(found->text) : std::nullopt, ReaderSource::point, std::nullopt,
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
    // A blank head is ignored, not passed to read_point, which would turn to vision although the
    // full answer is still to come.
    if (found && !blank(found->text)) read_point(generation, found, rects, true);
  } else if (read_from && phase == ReaderPhase::extracting) {
    read_point(generation, found, rects);
  } else if (kind == QLatin1String("range") && phase == ReaderPhase::extracting) {
    read_range(generation, found, rects);
  }
}

// --- picks and extraction ---

void ReaderController::picked(const ReaderPick& pick) {
  if (session_.phase() != ReaderPhase::selecting || !selection_) return;
  pick_ = pick;
  picked_at_ = monotonic_now();
  // The phase changes before any reading starts, because read_now, extract_region and
  // read_visually do nothing outside extracting.
  set_state(ReaderPhase::extracting);
  show_overlay(std::nullopt);
  const int generation = session_.generation();
  switch (pick.kind) {
    case PickKind::highlight: {
      // The highlight is moved out, so it can be read only once.
      auto highlight = std::move(highlight_);
      highlight_.reset();
      if (!highlight) {
        report_error(NO_TEXT_THERE);
        return;
      }
      const ReaderContent content(highlight->text, ReaderSource::selection, highlight->complete,
                                  language_of(highlight->text));
      read_now(content);
      // selection_ is tested again because read_now ran in between.
      if (selection_) selection_->play_pick(release_picker());
      return;
    }
    case PickKind::point:
      if (pick.start) query_points(QStringLiteral("read_from"), {*pick.start});
      return;
    case PickKind::range:
      if (pick.start && pick.end) query_points(QStringLiteral("range"), {*pick.start, *pick.end});
      return;
    case PickKind::region: {
      // Kept beyond this call: extract_region takes its bounds from the frame, and
      // on_accessibility hands its pixels to vision if the elements give no usable text.
      region_frame_ = pick.frame;
      QPointer<ReaderController> self(this);
      std::weak_ptr<Picker> weak = selection_;
      // The extraction waits for the picker's animation and is skipped if a different picker has
      // taken over by then.
      selection_->play_pick([self, weak, generation] {
        if (self && weak.lock() == self->selection_) self->extract_region(generation);
      });
      return;
    }
  }
}

void ReaderController::read_now(const ReaderContent& content) {
  // Text that comes after the phase has moved on is dropped, so it cannot replace a reading that
  // has begun.
  if (session_.phase() == ReaderPhase::extracting) apply_content(content, true);
}

// The returned function runs when an animation ends. It disposes of the picker only if that one
// still exists and is still current, so a late animation cannot close a newer picker.
std::function<void()> ReaderController::release_picker() {
  std::weak_ptr<Picker> weak = selection_;
  QPointer<ReaderController> self(this);
  return [self, weak] {
    if (!self) return;
    auto picker = weak.lock();
    if (picker && picker == self->selection_) self->dispose_picker();
  };
}

// Reads the text found at a click while the picker's animation still plays. If there is none, a
// strip of the screen around the clicked line goes to vision instead.
void ReaderController::read_point(int generation, const std::optional<PointText>& found,
                                   const std::vector<QRectF>& rects, bool partial_head) {
  if (found && !blank(found->text)) {
    const ReaderContent content(found->text, ReaderSource::point, found->complete, language_of(found->text));
    read_now(content);
    // Set after read_now, and only if that brought the reading to buffering. Otherwise the
    // controller would wait for the rest of a text that was never started.
    awaiting_rest_ = partial_head && session_.phase() == ReaderPhase::buffering;
    if (selection_) selection_->play_click(rects, release_picker(), found->rtl);
    return;
  }
  if (!selection_ || !pick_ || !pick_->start) {
    report_error(NO_TEXT_THERE);
    return;
  }
  CaptureFrame frame;
  try {
    frame = capture::line_frame(selection_->snapshot(), QPointF(*pick_->start), target_.rect);
  } catch (...) {
    report_error(NO_TEXT_THERE);
    return;
  }
  read_visually_after_pick(generation, frame);
}

// Vision starts when the picker's animation has ended, and only if no other picker has replaced
// this one.
void ReaderController::read_visually_after_pick(int generation, const CaptureFrame& frame) {
  QPointer<ReaderController> self(this);
  std::weak_ptr<Picker> weak = selection_;
  selection_->play_pick([self, weak, generation, frame] {
    if (self && weak.lock() == self->selection_) self->read_visually(generation, frame);
  });
}

void ReaderController::read_range(int generation, const std::optional<PointText>& found,
                                   const std::vector<QRectF>& rects) {
  if (found && !blank(found->text)) {
    // The marks are drawn again from this answer, so they match the text being read and not the
    // last drag answer.
    if (selection_) selection_->show_range(rects, found->rtl);
    const ReaderContent content(found->text, ReaderSource::selection, found->complete, language_of(found->text));
    read_now(content);
    if (selection_) selection_->play_pick(release_picker());
    return;
  }
  if (!selection_ || !pick_ || !pick_->start || !pick_->end) {
    report_error(NO_TEXT_THERE);
    return;
  }
  const capture::MonitorSnapshot& snapshot = selection_->snapshot();
  // A drag may run up or to the left, so the corners are put in order before the margins are
  // added: from (200, 300) to (100, 250) gives left 100, top 250, width 100 and height 50.
  QRectF area = QRectF(QPointF(*pick_->start), QPointF(*pick_->end)).normalized();
  area.adjust(-RANGE_SIDE, -capture::LINE_ALLOWANCE, RANGE_SIDE, RANGE_BELOW);
  // The picked points count from the screen's corner, and this moves the area to desktop
  // coordinates: on a screen that starts at x 1920, a left edge of 100 becomes 2020.
  area.translate(snapshot.logical_geometry.topLeft());
  CaptureFrame frame;
  try {
    frame = capture::crop(snapshot, area);
  } catch (...) {
    report_error(NO_TEXT_THERE);
    return;
  }
  read_visually_after_pick(generation, frame);
}

void ReaderController::extract_region(int generation) {
  // Checked again because the animation ran since the pick, and the session may have been stopped
  // or restarted meanwhile.
  if (!session_.accepts(generation) || session_.phase() != ReaderPhase::extracting) return;
  if (!region_frame_) {
    report_error(NO_TEXT_THERE);  // no region to read, by its elements or its pixels
    return;
  }
  if (selection_) selection_->hide_for_extraction();
  auto lanes = o_.accessibility;
  const os::Rect region = region_frame_->physical_rect;
  MailboxPtr mailbox = mailbox_;
  QPointer<ReaderController> self(this);
  run_reader_job([lanes, region, mailbox, self, generation] {
    std::optional<accessibility::AccessibilityResult> result;
    try {
      result = lanes->extract(region);
    } catch (...) {
      // A lane that throws counts as one that found nothing, so on_accessibility still runs and
      // can turn to vision.
      result.reset();
    }
    mailbox->post([self, generation, result] {
      if (self) self->on_accessibility(generation, result);
    });
  });
}

void ReaderController::on_accessibility(int generation, std::optional<accessibility::AccessibilityResult> result) {
  if (!accepts_extraction(generation) || session_.phase() != ReaderPhase::extracting) return;
  // Incomplete text is accepted only when it comes from a selection. Incomplete text from any
  // other source is passed over, and the region's pixels are read instead.
  if (result && !blank(result->text) && (result->source == ReaderSource::selection || result->complete)) {
    apply_content(ReaderContent(result->text, result->source, result->complete, language_of(result->text)));
    return;
  }
  // Without a region frame there is nothing for the vision reading either: the reading ends.
  if (!region_frame_) {
    report_error(NO_TEXT_THERE);
    return;
  }
  read_visually(generation, *region_frame_);
}

// The last resort for points, ranges and regions. The job works on copies and reports through the
// mailbox: partial texts to on_visual_partial, then one final call to on_visual, on failure too.
void ReaderController::read_visually(int generation, const CaptureFrame& frame) {
  if (!session_.accepts(generation) || session_.phase() != ReaderPhase::extracting) return;
  if (selection_) selection_->hide_for_extraction();
  set_overlay_phase(ReaderPhase::extracting, READING_SCREEN);
  if (!o_.visual) {
    report_error(VISION_FAILED);
    return;
  }
  auto see = o_.visual;
  auto key = o_.key;
  CancelEventPtr cancel = cancel_event_;
  MailboxPtr mailbox = mailbox_;
  QPointer<ReaderController> self(this);
  UsageCallback usage = usage_poster();
  run_reader_job([see, key, cancel, mailbox, self, usage, generation, frame] {
    std::optional<ReaderContent> content;
    bool failed = false;
    try {
      // The key is fetched inside the try, so a failure to get it is reported like a failed
      // reading.
      const QString token = key ? key() : QString();
      content = see(token, {frame}, generation, cancel, usage, [mailbox, self, generation](const QString& text) {
        mailbox->post([self, generation, text] {
          if (self) self->on_visual_partial(generation, text);
        });
      });
    } catch (...) {
      failed = true;
    }
    mailbox->post([self, generation, content, failed] {
      if (self) self->on_visual(generation, content, failed);
    });
  });
}

void ReaderController::on_visual_partial(int generation, const QString& text) {
  if (!accepts_extraction(generation) || session_.phase() != ReaderPhase::extracting) return;
  const qsizetype end = sentence_end(text, SENTENCE_LIMIT);
  const QString head = unicode::left(text, end);
  // A sentence that reaches the end of the text may still be growing, so it waits. If the end is
  // at 12 of 16 characters, the first 12 are read now; at 16 of 16 nothing happens yet.
  if (end >= unicode::length(text) || blank(head)) return;
  apply_content(ReaderContent(head, ReaderSource::visual, false, language_of(head)));
  // Tells on_visual to extend this sentence instead of starting the reading afresh.
  awaiting_rest_ = true;
}

// With a head already being read, the result adds the rest or, on failure, ends the reading after
// the head. Without one it starts the reading or reports the error.
void ReaderController::on_visual(int generation, std::optional<ReaderContent> content, bool failed) {
  if (!accepts_extraction(generation)) return;
  if (awaiting_rest_ && content_ && content_->source() == ReaderSource::visual) {
    const bool ok = !failed && content;
    if (!ok) {
      // The head was heard; the rest could not be read. The reading ends after what was spoken and
      // says why.
      awaiting_rest_ = false;
      vision_rest_failed_ = true;
      o_.status(VISION_FAILED);
      if (overlay_) overlay_->show_note(VISION_FAILED);
      pump();
      return;
    }
    extend_content(content->text(), ReaderSource::visual, content->language(), content->complete());
    return;
  }
  // Without a head to extend, a result is of use only while the controller is still extracting.
  if (session_.phase() != ReaderPhase::extracting) return;
  if (failed || !content) {
    report_error(VISION_FAILED);
    return;
  }
  apply_content(*content);
}

// Adds the rest of a text whose beginning is already being read. The wait ends whatever was found,
// and pump runs even if nothing is added, so the reading can come to its end.
void ReaderController::extend_content(const std::optional<QString>& found, ReaderSource source,
                                       const std::optional<QString>& language, bool complete) {
  awaiting_rest_ = false;
  if (found && !blank(*found) && content_ && !chunks_.empty()) {
    const QString head = content_->text();
    QString rest;
    if (found->startsWith(head)) {
      // The full text normally repeats the head, which is cut off here: with the head "One." and
      // the text "One. Two.", " Two." is left. A text that starts differently is added whole, so
      // the first sentence may be heard twice.
      rest = found->mid(head.size());
    } else {
      log::warning(QStringLiteral("reader: page text did not extend the first sentence; reading it whole"));
      rest = *found;
    }
    if (!blank(rest)) {
      for (ReadingChunk& chunk : extra_chunks(rest, false)) chunks_.push_back(std::move(chunk));
      const QString joined = head + rest;
      content_ = ReaderContent(joined, source, complete, language ? *language : language_of(joined));
      if (overlay_) overlay_->set_content(content_);
    }
  }
  pump();
}

// For answers that may come after the reading has begun: any active phase will do, as long as no
// newer extraction has started.
bool ReaderController::accepts_extraction(int generation) const {
  return generation == extraction_generation_ && is_active(session_.phase());
}

}  // namespace vesk::reader
