/*
 * Keeps the audio and the text of a dictation in order while its output language changes. Frames
 * and language boundaries pass through one locked queue and leave it in the order they were put.
 * On the text side, a ledger opens a segment per language change, freezes the recognized text of
 * each, and either uses it directly as output or lists it as owed a translation until a result or
 * a failure code is stored. Once capture has ended and no segment is outstanding, the outputs are
 * joined into one passage.
 */
#include "speech/dictation_segments.h"

#include "core/unicode.h"
#include "text/formatting.h"

namespace vesk::speech {

const MessageTable& capture_messages() {
  static const MessageTable table(
      {
          {"capture_overflow", "Audio could not keep up while changing language. Please try again."},
          {"capture_closed", "This dictation has already finished."},
          {"too_many_segments", "Finish this dictation before changing language again."},
          {"segment_rewritten", "The transcript changed after it was finished. Please try again."},
          {"stale_generation", "That dictation is no longer active."},
      },
      "capture_closed");
  return table;
}

namespace {

bool has_text(const std::optional<QString>& text) { return text.has_value() && !unicode::is_blank(*text); }

// The last line of a trimmed layout: the text after its last line break.
QString last_line(const QString& layout) {
  const QString trimmed = unicode::strip(layout);
  const qsizetype at = trimmed.lastIndexOf(u'\n');
  return at < 0 ? trimmed : trimmed.mid(at + 1);
}

// The first line of a trimmed layout: the text before its first line break.
QString first_line(const QString& layout) {
  const QString trimmed = unicode::strip(layout);
  const qsizetype at = trimmed.indexOf(u'\n');
  return at < 0 ? trimmed : trimmed.left(at);
}

QString joiner(const std::optional<QString>& left, const std::optional<QString>& right) {
  if (left && text::formatting::is_list_item(last_line(*left))) return QStringLiteral("\n");
  if (right && text::formatting::is_list_item(first_line(*right))) return QStringLiteral("\n");
  return JOIN;
}

}  // namespace

QString join_passage(const std::vector<std::optional<QString>>& parts,
                     const std::optional<std::vector<std::optional<QString>>>& layouts) {
  QString out;
  bool first = true;
  std::optional<QString> previous_layout;
  // Parts and layouts are matched by index. A skipped part leaves previous_layout alone, so the
  // joiner looks at the two parts that really meet: "One ", nothing, "two" gives "One two".
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (!has_text(parts[i])) continue;
    std::optional<QString> layout;
    if (layouts && i < layouts->size()) layout = (*layouts)[i];
    if (!first) out += joiner(previous_layout, layout);
    out += unicode::strip(*parts[i]);
    previous_layout = layout;
    first = false;
  }
  return out;
}

// ---- capture stream

SegmentAudioQueue::SegmentAudioQueue(qsizetype max_pcm_bytes, int max_markers)
    : max_pcm_bytes_(max_pcm_bytes), max_markers_(max_markers) {}

std::int64_t SegmentAudioQueue::put_pcm(QByteArray data) {
  std::lock_guard lock(mutex_);
  if (closed_) throw CaptureError(QStringLiteral("capture_closed"));
  // A block that fills the bound exactly is still accepted. Both checks come before a sequence
  // number is taken, so a refused block leaves no gap in the numbering.
  if (pending_bytes_ + data.size() > max_pcm_bytes_) throw CaptureError(QStringLiteral("capture_overflow"));
  const std::int64_t sequence = next_sequence_++;
  pending_bytes_ += data.size();
  items_.emplace_back(PcmFrame{sequence, std::move(data)});
  return sequence;
}

std::int64_t SegmentAudioQueue::put_boundary(std::optional<QString> target) {
  std::lock_guard lock(mutex_);
  if (closed_) throw CaptureError(QStringLiteral("capture_closed"));
  // Counts boundaries ever accepted, not those waiting, because get never lowers the count. With a
  // maximum of 64 the 63rd is accepted (62 + 1 < 64) and the 64th refused (63 + 1 >= 64), which
  // matches a ledger of 64 segments.
  if (boundaries_ + 1 >= max_markers_) throw CaptureError(QStringLiteral("too_many_segments"));
  const std::int64_t sequence = next_sequence_++;
  ++boundaries_;
  items_.emplace_back(Boundary{sequence, std::move(target)});
  return sequence;
}

void SegmentAudioQueue::cancel() {
  // Declared outside the locked block so that it outlives the lock: the swap is quick, and freeing
  // up to 30 s of audio does not hold up a thread that wants the queue.
  std::deque<CaptureItem> dropped;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    dropped.swap(items_);
    pending_bytes_ = 0;
  }
  // The audio is released here, outside the lock.
}

std::optional<CaptureItem> SegmentAudioQueue::get() {
  std::lock_guard lock(mutex_);
  if (items_.empty()) return std::nullopt;
  CaptureItem item = std::move(items_.front());
  items_.pop_front();
  // Gives the frame's bytes back to the bound. pending_bytes_ must stay equal to the sum of the
  // waiting frames, or put_pcm would refuse too early or too late.
  if (const auto* frame = std::get_if<PcmFrame>(&item)) pending_bytes_ -= frame->data.size();
  return item;
}

qsizetype SegmentAudioQueue::pending_bytes() const {
  std::lock_guard lock(mutex_);
  return pending_bytes_;
}

std::size_t SegmentAudioQueue::pending_items() const {
  std::lock_guard lock(mutex_);
  return items_.size();
}

int SegmentAudioQueue::boundaries() const {
  std::lock_guard lock(mutex_);
  return boundaries_;
}

bool SegmentAudioQueue::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

// ---- ledger

bool Segment::speech() const { return has_text(source); }

std::optional<QString> Segment::layout() const { return laid_out ? source : std::nullopt; }

bool Segment::ready() const {
  // A blank source is ready without an output, since it adds nothing to the passage; a missing
  // source is not, because its text may still arrive.
  if (!source) return false;
  return !speech() || output.has_value();
}

SegmentLedger::SegmentLedger(std::int64_t generation) : generation_(generation) {
  // Segment 0 exists from the start, aimed at the language as spoken. The list never shrinks, so
  // current and target can read its last element without a check.
  segments_.push_back(Segment{SegmentKey{generation, 0}, std::nullopt});
}

SegmentKey SegmentLedger::current() const { return segments_.back().key; }

const std::optional<QString>& SegmentLedger::target() const { return segments_.back().target; }

bool SegmentLedger::can_switch() const { return segments_.size() < static_cast<std::size_t>(MAX_SEGMENTS); }

std::vector<SegmentKey> SegmentLedger::retarget(const std::optional<QString>& target) {
  std::vector<SegmentKey> dropped;
  // A language change applies to the whole dictation, earlier segments included. Text that needs
  // no translation gets its output back at once; the rest becomes outstanding. The key is returned
  // for every re-aimed segment, even one whose output was filled again here.
  for (Segment& segment : segments_) {
    if (segment.target == target) continue;
    segment.target = target;
    segment.failure.reset();
    if (segment.source && (!segment.speech() || !target)) {
      segment.output = segment.source;
    } else {
      segment.output.reset();
    }
    dropped.push_back(segment.key);
  }
  return dropped;
}

SegmentKey SegmentLedger::switch_(const std::optional<QString>& target) {
  if (target == this->target()) return current();
  // Checked before retarget, so a refused switch leaves the targets and outputs of the existing
  // segments as they were.
  if (segments_.size() >= static_cast<std::size_t>(MAX_SEGMENTS)) {
    throw CaptureError(QStringLiteral("too_many_segments"));
  }
  retarget(target);
  // The id is the segment's position in the list, and find uses it as an index. Removing or
  // reordering segments would break keys already handed out.
  const SegmentKey key{generation_, static_cast<int>(segments_.size())};
  segments_.push_back(Segment{key, target});
  return key;
}

Segment& SegmentLedger::find(const SegmentKey& key) {
  if (key.generation != generation_ || key.segment_id < 0 ||
      static_cast<std::size_t>(key.segment_id) >= segments_.size()) {
    throw CaptureError(QStringLiteral("stale_generation"));
  }
  return segments_[static_cast<std::size_t>(key.segment_id)];
}

void SegmentLedger::finalize_source(const SegmentKey& key, const QString& text, const std::optional<QString>& spoken,
                                    bool laid_out) {
  Segment& segment = find(key);
  // The same final may arrive twice: equal text is ignored, along with the spoken text and layout
  // flag that came with it. Different text is refused, because a translation may already rest on
  // the frozen source.
  if (segment.source) {
    if (*segment.source == text) return;
    throw CaptureError(QStringLiteral("segment_rewritten"));
  }
  segment.source = text;
  segment.spoken = spoken ? *spoken : text;
  segment.laid_out = laid_out;
  // Nothing to translate: the source itself is the output. Otherwise the output stays unset, and
  // pending_translations will list the segment.
  if (!segment.speech() || !segment.target) {
    segment.output = text;
    segment.failure.reset();
  }
}

void SegmentLedger::complete_output(const SegmentKey& key, const QString& text) {
  // The key alone decides where the text lands; the segment's target at the time of the request is
  // not compared.
  Segment& segment = find(key);
  segment.output = text;
  segment.failure.reset();
}

void SegmentLedger::fail_output(const SegmentKey& key, const QString& code) {
  Segment& segment = find(key);
  segment.output.reset();
  segment.failure = code;
}

std::vector<PendingTranslation> SegmentLedger::pending_translations(bool include_failed) const {
  std::vector<PendingTranslation> out;
  for (const Segment& segment : segments_) {
    // speech() is true only when a source is set, so reading the source below is valid. A failed
    // segment is left out unless asked for, so a failure is not retried on its own.
    if (!segment.speech() || !segment.target || segment.output) continue;
    if (segment.failure && !include_failed) continue;
    out.push_back(PendingTranslation{segment.key, *segment.target, *segment.source});
  }
  return out;
}

std::vector<SegmentKey> SegmentLedger::failures() const {
  std::vector<SegmentKey> out;
  for (const Segment& segment : segments_)
    if (segment.failure) out.push_back(segment.key);
  return out;
}

QString SegmentLedger::assembled_source() const {
  std::vector<std::optional<QString>> parts;
  std::vector<std::optional<QString>> layouts;
  for (const Segment& segment : segments_) {
    if (!segment.speech()) continue;
    parts.push_back(segment.source);
    layouts.push_back(segment.layout());
  }
  return join_passage(parts, layouts);
}

QString SegmentLedger::assembled_spoken() const {
  QStringList said;
  for (const Segment& segment : segments_) {
    if (!segment.speech()) continue;
    const QString trimmed = unicode::strip(segment.spoken.value_or(QString()));
    if (!trimmed.isEmpty()) said << trimmed;
  }
  return said.join(u' ');
}

std::optional<QString> SegmentLedger::assembled_output() const {
  if (!capture_ended_) return std::nullopt;
  std::vector<std::optional<QString>> parts;
  std::vector<std::optional<QString>> layouts;
  for (const Segment& segment : segments_) {
    // One unready segment holds back the whole passage, and so does a failed translation, since
    // fail_output clears the output. With segment 0 ready and segment 1 still owed its
    // translation, the result is nothing rather than half the text.
    if (!segment.ready()) return std::nullopt;
    if (!segment.speech()) continue;
    parts.push_back(segment.output);
    // The layout comes from the source even when the output is a translation, so the line
    // structure of the recognized text decides the joins.
    layouts.push_back(segment.layout());
  }
  return join_passage(parts, layouts);
}

}  // namespace vesk::speech
