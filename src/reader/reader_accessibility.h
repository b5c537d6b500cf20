#pragma once
// The reader's only door to other programs' text: UI Automation on three lanes of their own, each
// with its own thread, COM apartment and automation object, so a slow or hung query on one lane never
// fails another's call. It never changes the other program: it walks elements and reads names,
// values, rectangles and text ranges, and only copies and moves ranges. Password fields and this
// program's own elements are never read. Nothing here logs text.
//
// - selection lane: the focused program's current selection, asked on the UI thread (0.25 s);
// - extract lane: the text under a dragged region, asked from a reader worker (0.6 s);
// - pointer lane: the picker's questions, the newest replacing one still waiting; it also keeps the
//   map of the target window's text providers for the reading.
//
// Also the small element helpers the text-provider map and the element lines share.

#include "core/clock.h"
#include "platform/os/automation.h"
#include "reader/reader_capture.h"
#include "reader/reader_state.h"

#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace vesk::reader::text_map {
struct PointText;
class FilterSink;
}  // namespace vesk::reader::text_map

namespace vesk::reader::accessibility {

using Box = capture::PhysicalBox;

inline constexpr int TEXT_PATTERN_ID = os::UIA_TextPatternId;
inline constexpr int CONTROL_TYPE_DOCUMENT = os::UIA_DocumentControlTypeId;
inline constexpr int MAX_NODES = 1024;
inline constexpr qsizetype MAX_TEXT = 200000;
inline constexpr int MAX_SELECTION_ANCESTORS = 5;
inline constexpr double MAP_REBUILD_INTERVAL = 0.5;
inline constexpr int MAX_SELECTION_RECTS = 64;
inline constexpr int MAX_PDF_CLIMB = 12;
inline constexpr double OVERSIZED = 3;
inline constexpr int MAX_CONTAINER_CLIMB = 32;

// Text read without changing the foreground program.
struct AccessibilityResult {
  QString text;
  bool complete = true;
  ReaderSource source = ReaderSource::accessible;
  std::vector<Box> rects;
  friend bool operator==(const AccessibilityResult&, const AccessibilityResult&) = default;
};

// One lane's automation object and the type library it came from (either may be null).
struct LaneAutomation {
  os::AutomationPtr automation;
  os::TypeBindingPtr library;
};
using AutomationFactory = std::function<LaneAutomation()>;
// The type library through the one loader, and a CUIAutomation made from it.
LaneAutomation default_automation();

// --- element helpers: every one but `children` answers the neutral value on a failure ---

std::optional<os::Rect> bounds(const os::ElementPtr& element);
bool contains(const std::optional<os::Rect>& outer, const std::optional<os::Rect>& inner);
bool intersects(const std::optional<os::Rect>& one, const std::optional<os::Rect>& other);
bool password(const os::ElementPtr& element);
QString name(const os::ElementPtr& element);
int control_type(const os::ElementPtr& element);
bool own_process(const os::ElementPtr& element);
// The element's children in the control view, first to last; a failure is passed to the caller.
std::vector<os::ElementPtr> children(const os::AutomationPtr& automation, const os::ElementPtr& element);
// The element's control-view parent, or null.
os::ElementPtr parent(const os::AutomationPtr& automation, const os::ElementPtr& element);
// A range's rectangles: groups of four numbers, an incomplete last group dropped, at most 64.
std::vector<Box> range_rects(const os::TextRangePtr& range);
// Joins (text, is-name) fragments with line feeds after making every line break a line feed; empty
// ones are dropped; with `deduplicate`, a name right after a name (in the input) that equals the
// last kept fragment is dropped.
QString normalize_fragments(const std::vector<std::pair<QString, bool>>& fragments, bool deduplicate);
// The element's text pattern (typed when the library is at hand), or null.
std::shared_ptr<os::TextPattern> text_pattern(const os::ElementPtr& element);
// At most `limit` characters of the element's whole text-pattern text, or empty.
QString document_text(const os::ElementPtr& element, qsizetype limit = MAX_TEXT + 1);

// At most `limit` characters (code points) of a range's text: asked in UTF-16 units for enough and
// cut at code points, so a pair is never split. Failures propagate.
QString read_range(const os::TextRangePtr& range, qsizetype limit);

// --- the two collections, usable without a lane ---

// The text of an element's subtree as far as it concerns a physical (left, top, right, bottom)
// region. A failure listing children propagates.
std::optional<AccessibilityResult> collect_element_text(const os::ElementPtr& element, const os::Rect& region,
                                                        const os::AutomationPtr& automation);
// The focused program's current selection, looked for on the focused element and its ancestors.
// `deadline` is a steady-clock time point in seconds (none: no deadline).
std::optional<AccessibilityResult> collect_focused_selection(const os::AutomationPtr& automation,
                                                             const os::TypeBindingPtr& library,
                                                             std::optional<double> deadline = std::nullopt);
// The extract lane's task: the focused selection, else the region's own text.
std::optional<AccessibilityResult> extract_region(const os::AutomationPtr& automation, const os::Rect& region,
                                                  double deadline);
// Seconds on the steady clock the lanes measure deadlines on.
double lane_now();

using PointCallback = std::function<void(std::optional<text_map::PointText>)>;
using HeadCallback = std::function<void(const text_map::PointText&)>;

class ReaderAccessibility {
 public:
  // Starts the three lanes at once. The selection and pointer factories default to the first,
  // which defaults to `default_automation`.
  explicit ReaderAccessibility(AutomationFactory automation = {}, AutomationFactory selection = {},
                               AutomationFactory pointer = {}, std::shared_ptr<const Clock> clock = {});
  ~ReaderAccessibility();
  ReaderAccessibility(const ReaderAccessibility&) = delete;
  ReaderAccessibility& operator=(const ReaderAccessibility&) = delete;

  // Blocks at most the time-out.
  std::optional<AccessibilityResult> extract(const os::Rect& region, double timeout = 0.6);
  std::optional<AccessibilityResult> focused_selection(double timeout = 0.25);

  // Never block; each answers whether the pointer lane took it. Callbacks run on the lane's thread.
  bool open_text_map(os::Hwnd window, std::int64_t generation, std::function<void(bool)> callback);
  // Kinds: "hover", "drag", "range", "read_from".
  bool pointer_query(const QString& kind, std::int64_t generation, os::Hwnd window, std::vector<os::Point> points,
                     PointCallback callback, HeadCallback head = {}, text_map::FilterSink* sink = nullptr);
  bool forget_text_map();

  // Closes the extract, selection and pointer lanes in that order, each waiting at most the
  // time-out for its thread; true when all three ended.
  bool close(double timeout = 0.6);

  struct ComLane;
  struct LatestLane;
  struct Map;

 private:
  std::shared_ptr<ComLane> extract_;
  std::shared_ptr<ComLane> selection_;
  std::shared_ptr<LatestLane> pointer_;
  std::shared_ptr<Map> map_;
  std::shared_ptr<const Clock> clock_;
};

}  // namespace vesk::reader::accessibility
