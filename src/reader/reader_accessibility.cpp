#include "reader/reader_accessibility.h"

#include "core/threads.h"
#include "core/unicode.h"
#include "platform/accessibility.h"
#include "platform/os/installed.h"
#include "reader/reader_elements.h"
#include "reader/reader_text_map.h"

#include <QCoreApplication>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace vesk::reader::accessibility {

namespace {

QString q(const std::u16string& text) { return QString::fromStdU16String(text); }

// Failures of one read that mean "nothing here", never a broken lane.
template <class T, class F>
T neutral(T fallback, F&& body) {
  try {
    return body();
  } catch (const os::ComError&) {
  } catch (const std::bad_variant_access&) {
  } catch (const std::bad_cast&) {
  }
  return fallback;
}

std::chrono::steady_clock::time_point at(double seconds) {
  return std::chrono::steady_clock::time_point(
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds)));
}

// Joins the calling thread to the multithreaded apartment; undone when it goes.
class Apartment {
 public:
  Apartment() : com_(os::get<os::ComLayer>()) {
    if (com_) joined_ = neutral(false, [&] { return com_->co_initialize_ex(os::COINIT_MULTITHREADED) >= 0; });
  }
  ~Apartment() {
    if (joined_) neutral(0, [&] {
        com_->co_uninitialize();
        return 0;
      });
  }
  Apartment(const Apartment&) = delete;
  Apartment& operator=(const Apartment&) = delete;

 private:
  std::shared_ptr<os::ComLayer> com_;
  bool joined_ = false;
};

LaneAutomation make_automation(const AutomationFactory& factory) {
  try {
    return factory ? factory() : default_automation();
  } catch (...) {
    return {};  // the lane stays up and answers nothing
  }
}


// The selection of one element's text pattern: each range up to one character past the limit.
struct Selection {
  QString text;
  bool truncated = false;
  std::vector<Box> rects;
};
std::optional<Selection> selection_of(const os::ElementPtr& element, bool with_rects) {
  const auto pattern = text_pattern(element);
  if (!pattern) return std::nullopt;
  Selection found;
  std::vector<std::pair<QString, bool>> fragments;
  for (const os::TextRangePtr& range : pattern->selection()) {
    if (!range) continue;
    QString piece = read_range(range, MAX_TEXT + 1);
    if (unicode::length(piece) > MAX_TEXT) found.truncated = true;
    fragments.emplace_back(std::move(piece), false);
    if (with_rects) {
      for (const Box& b : range_rects(range)) found.rects.push_back(b);
    }
  }
  found.text = normalize_fragments(fragments, false);
  if (found.rects.size() > static_cast<std::size_t>(MAX_SELECTION_RECTS)) found.rects.resize(MAX_SELECTION_RECTS);
  return found;
}

// Whether the element is a window or a pane, whose name is its title rather than text it shows.
bool is_frame(const os::ElementPtr& element) {
  const int type = control_type(element);
  return type == os::UIA_WindowControlTypeId || type == os::UIA_PaneControlTypeId;
}

// Whether the element sits in the browser's PDF viewer: it or an ancestor (12 examined) is a
// Document whose value is the viewer's address, or a Document holding such a Document.
bool in_pdf_viewer(const os::AutomationPtr& automation, os::ElementPtr element) {
  for (int i = 0; element && i < MAX_PDF_CLIMB; ++i) {
    if (control_type(element) == CONTROL_TYPE_DOCUMENT) {
      if (text_map::value(element).startsWith(QString::fromUtf16(text_map::PDF_VIEWER_PREFIX))) return true;
      if (text_map::pdf_viewer(automation, element)) return true;
    }
    element = neutral(os::ElementPtr{}, [&] { return parent(automation, element); });
  }
  return false;
}

}  // namespace

LaneAutomation default_automation() {
  const os::TypeBindingPtr library = platform::accessibility::uia_module();
  return LaneAutomation{library->create_automation(), library};
}

double lane_now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// ---------------------------------------------------------------- element helpers

std::optional<os::Rect> bounds(const os::ElementPtr& element) {
  if (!element) return std::nullopt;
  return neutral(std::optional<os::Rect>{}, [&] { return std::optional<os::Rect>(element->current_bounding_rectangle()); });
}

bool contains(const std::optional<os::Rect>& outer, const std::optional<os::Rect>& inner) {
  return outer && inner && outer->left <= inner->left && outer->top <= inner->top && outer->right >= inner->right &&
         outer->bottom >= inner->bottom;
}

bool intersects(const std::optional<os::Rect>& one, const std::optional<os::Rect>& other) {
  return one && other && one->left < other->right && other->left < one->right && one->top < other->bottom &&
         other->top < one->bottom;
}

bool password(const os::ElementPtr& element) {
  return element && neutral(false, [&] { return element->current_is_password(); });
}

QString name(const os::ElementPtr& element) {
  if (!element) return QString();
  return neutral(QString(), [&] { return q(element->current_name()); });
}

int control_type(const os::ElementPtr& element) {
  if (!element) return 0;
  return neutral(0, [&] { return element->current_control_type(); });
}

bool own_process(const os::ElementPtr& element) {
  if (!element) return false;
  return neutral(false, [&] { return element->current_process_id() == QCoreApplication::applicationPid(); });
}

std::vector<os::ElementPtr> children(const os::AutomationPtr& automation, const os::ElementPtr& element) {
  std::vector<os::ElementPtr> list;
  if (!automation || !element) return list;
  const os::TreeWalkerPtr walker = automation->control_view_walker();
  if (!walker) throw os::ComError(os::E_POINTER);
  for (os::ElementPtr child = walker->get_first_child_element(element); child;
       child = walker->get_next_sibling_element(child)) {
    list.push_back(child);
  }
  return list;
}

os::ElementPtr parent(const os::AutomationPtr& automation, const os::ElementPtr& element) {
  if (!automation || !element) return nullptr;
  const os::TreeWalkerPtr walker = automation->control_view_walker();
  return walker ? walker->get_parent_element(element) : nullptr;
}

std::vector<Box> range_rects(const os::TextRangePtr& range) {
  std::vector<Box> out;
  if (!range) return out;
  const std::vector<double> flat = neutral(std::vector<double>{}, [&] { return range->bounding_rectangles(); });
  for (std::size_t i = 0; i + 4 <= flat.size() && out.size() < static_cast<std::size_t>(MAX_SELECTION_RECTS); i += 4) {
    out.push_back(Box{flat[i], flat[i + 1], flat[i + 2], flat[i + 3]});
  }
  return out;
}

QString normalize_fragments(const std::vector<std::pair<QString, bool>>& fragments, bool deduplicate) {
  QStringList kept;
  bool previous_was_name = false;
  for (const auto& [raw, is_name] : fragments) {
    QString text = raw;
    text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    text.replace(QChar(u'\r'), QChar(u'\n'));
    const bool echo = deduplicate && is_name && previous_was_name && !kept.isEmpty() && kept.back() == text;
    previous_was_name = is_name;
    if (text.isEmpty() || echo) continue;
    kept << text;
  }
  return kept.join(QChar(u'\n'));
}

std::shared_ptr<os::TextPattern> text_pattern(const os::ElementPtr& element) {
  if (!element) return nullptr;
  return neutral(std::shared_ptr<os::TextPattern>{}, [&] {
    return std::dynamic_pointer_cast<os::TextPattern>(element->current_pattern(TEXT_PATTERN_ID));
  });
}

QString document_text(const os::ElementPtr& element, qsizetype limit) {
  const auto pattern = text_pattern(element);
  if (!pattern) return QString();
  return neutral(QString(), [&] {
    const os::TextRangePtr range = pattern->document_range();
    return range ? read_range(range, limit) : QString();
  });
}

QString read_range(const os::TextRangePtr& range, qsizetype limit) {
  // A code point is at most two units: that many units are always enough.
  const qsizetype units = std::min<qsizetype>(limit * 2, std::numeric_limits<int>::max());
  return unicode::left(q(range->text(static_cast<int>(units))), limit);
}

// ---------------------------------------------------------------- collections

std::optional<AccessibilityResult> collect_element_text(const os::ElementPtr& element, const os::Rect& region,
                                                        const os::AutomationPtr& automation) {
  if (!element || password(element)) return std::nullopt;
  const bool under_document = control_type(element) == CONTROL_TYPE_DOCUMENT;
  std::vector<std::pair<QString, bool>> fragments;
  // A window or pane that exposes no children (a canvas, a video, a remote desktop) has only its
  // title for a name: a region whose only text is such a title is read from its pixels instead.
  bool text_beyond_titles = false;
  std::vector<Box> kept;
  bool complete = true;
  bool reached = false;
  qsizetype total = 0;
  int visited = 0;
  std::vector<os::ElementPtr> stack{element};
  while (!stack.empty()) {
    const os::ElementPtr node = stack.back();
    stack.pop_back();
    if (!node) continue;
    if (++visited > MAX_NODES || password(node)) {
      complete = false;
      break;
    }
    if (own_process(node)) continue;  // this program's own elements are never read
    const std::vector<os::ElementPtr> kids = children(automation, node);  // a failure ends the extraction
    if (!kids.empty()) {
      for (auto it = kids.rbegin(); it != kids.rend(); ++it) stack.push_back(*it);
      continue;
    }
    QString text = name(node);
    const bool is_name = !text.isEmpty();
    if (!is_name) text = document_text(node);
    if (text.isEmpty()) continue;
    const auto box = bounds(node);
    const bool overlaps = intersects(box, region);
    if (under_document && !overlaps) continue;
    if (overlaps) {
      reached = true;
      kept.push_back(Box{double(box->left), double(box->top), double(box->right - box->left), double(box->bottom - box->top)});
    }
    if (!is_name || !is_frame(node)) text_beyond_titles = true;
    fragments.emplace_back(text, is_name);
    total += unicode::length(text);
    if (total > MAX_TEXT) {
      complete = false;
      break;
    }
  }
  QString text = normalize_fragments(fragments, true);
  if (unicode::length(text) > MAX_TEXT) {
    text = unicode::left(text, MAX_TEXT);
    complete = false;
  }
  if (unicode::is_blank(text) || !reached || !text_beyond_titles) return std::nullopt;
  return AccessibilityResult{text, complete, ReaderSource::accessible, kept};
}

std::optional<AccessibilityResult> collect_focused_selection(const os::AutomationPtr& automation,
                                                             const os::TypeBindingPtr&, std::optional<double> deadline) {
  if (!automation) return std::nullopt;
  os::ElementPtr element = neutral(os::ElementPtr{}, [&] { return automation->focused_element(); });
  if (!element || own_process(element)) return std::nullopt;
  for (int tried = 0; tried <= MAX_SELECTION_ANCESTORS; ++tried) {
    if (!element || (deadline && lane_now() >= *deadline)) return std::nullopt;
    if (password(element)) return std::nullopt;
    const auto found = neutral(std::optional<Selection>{}, [&] { return selection_of(element, true); });
    if (found && !unicode::is_blank(found->text)) {
      const bool complete = !found->truncated && unicode::length(found->text) <= MAX_TEXT;
      return AccessibilityResult{unicode::left(found->text, MAX_TEXT), complete, ReaderSource::selection, found->rects};
    }
    element = neutral(os::ElementPtr{}, [&] { return parent(automation, element); });
  }
  return std::nullopt;
}

std::optional<AccessibilityResult> extract_region(const os::AutomationPtr& automation, const os::Rect& region,
                                                  double deadline) {
  if (!automation) return std::nullopt;
  // The focused element's own selection answers first, wherever the region is; an element of this
  // program gives none, and the region is read instead.
  const os::ElementPtr focused = neutral(os::ElementPtr{}, [&] { return automation->focused_element(); });
  if (password(focused)) return std::nullopt;
  if (focused && !own_process(focused)) {
    const auto found = neutral(std::optional<Selection>{}, [&] { return selection_of(focused, false); });
    if (found && !found->text.isEmpty()) {
      return AccessibilityResult{unicode::left(found->text, MAX_TEXT), !found->truncated, ReaderSource::selection, {}};
    }
  }
  if (lane_now() >= deadline) return std::nullopt;
  const os::Point centre{static_cast<int>(std::floor((double(region.left) + region.right) / 2)),
                         static_cast<int>(std::floor((double(region.top) + region.bottom) / 2))};
  os::ElementPtr hit = neutral(os::ElementPtr{}, [&] { return automation->element_from_point(centre); });
  if (!hit || password(hit) || own_process(hit)) return std::nullopt;
  os::ElementPtr container;
  for (int i = 0; hit && i < MAX_CONTAINER_CLIMB; ++i) {
    if (contains(bounds(hit), region)) {
      container = hit;
      break;
    }
    hit = neutral(os::ElementPtr{}, [&] { return parent(automation, hit); });
  }
  if (!container || password(container) || own_process(container)) return std::nullopt;
  std::optional<AccessibilityResult> result;
  try {
    result = collect_element_text(container, region, automation);
  } catch (const os::ComError&) {
    return std::nullopt;  // a failure listing children ends the whole extraction
  }
  if (result && in_pdf_viewer(automation, container)) {
    const double height = std::max(1, region.bottom - region.top);
    bool oversized = false;
    for (const Box& b : result->rects) oversized = oversized || b.height > OVERSIZED * height;
    if (text_map::is_rtl(result->text) || oversized) return std::nullopt;  // vision reads it instead
  }
  if (!result) {
    if (const auto lines = elements::find_lines(automation, container)) {
      const QString text = elements::lines_in(*lines, region);
      if (!unicode::is_blank(text)) return AccessibilityResult{text, true, ReaderSource::accessible, {}};
    }
    return std::nullopt;
  }
  return result;
}

// ---------------------------------------------------------------- the single-request lane

// Everything the lane's thread touches lives here, shared with the owner, so a thread released past
// its bound holds nothing of a reader that may be gone.
struct ReaderAccessibility::ComLane {
  using Task = std::function<std::optional<AccessibilityResult>(const LaneAutomation&, const os::Rect&, double)>;
  struct Request {
    os::Rect payload{};
    double deadline = 0;
    bool set = false;  // the completion event, under the state lock
    std::optional<AccessibilityResult> result;
  };

  QString name;
  AutomationFactory factory;
  Task task;
  std::mutex state;  // guards everything below
  std::condition_variable changed;
  bool closed = false;
  bool slot_taken = false;  // the lane's one slot, taken from submit until the thread is done
  std::shared_ptr<Request> pending;
  std::shared_ptr<Request> queued;  // the one-place queue
  bool stop_marker = false;
  bool ended = false;
  std::thread thread;

  void run() {
    Apartment apartment;
    const LaneAutomation lane = make_automation(factory);
    for (;;) {
      std::shared_ptr<Request> request;
      {
        std::unique_lock lock(state);
        changed.wait(lock, [&] { return stop_marker || queued != nullptr; });
        if (stop_marker && !queued) break;
        request = std::move(queued);
        queued.reset();
        if (stop_marker) {
          // closed meanwhile: nothing more runs
          if (pending == request) pending.reset();
          slot_taken = false;
          break;
        }
      }
      std::optional<AccessibilityResult> value;
      bool open = false;
      {
        std::lock_guard lock(state);
        open = !closed;
      }
      if (open && lane.automation && lane_now() < request->deadline) {
        try {
          value = task(lane, request->payload, request->deadline);
        } catch (...) {
          value.reset();
        }
      }
      {
        std::lock_guard lock(state);
        if (pending == request) pending.reset();
        if (!request->set) {
          request->result = std::move(value);
          request->set = true;
        }
        slot_taken = false;
        changed.notify_all();
        if (closed) break;
      }
    }
    std::lock_guard lock(state);
    closed = true;
    ended = true;
    changed.notify_all();
  }

  std::optional<AccessibilityResult> submit(const os::Rect& payload, double timeout) {
    std::unique_lock lock(state);
    if (!(timeout > 0) || closed || slot_taken) return std::nullopt;
    slot_taken = true;
    auto request = std::make_shared<Request>();
    request->payload = payload;
    request->deadline = lane_now() + timeout;
    pending = request;
    if (queued) {
      pending.reset();
      slot_taken = false;
      return std::nullopt;
    }
    queued = request;
    changed.notify_all();
    changed.wait_until(lock, at(request->deadline), [&] { return request->set; });
    if (!request->set) return std::nullopt;
    return request->result;
  }

  bool close(double timeout) {
    {
      std::lock_guard lock(state);
      closed = true;
      if (pending && !pending->set) {
        pending->set = true;  // its caller goes at once, with nothing
        pending->result.reset();
      }
      pending.reset();
      stop_marker = true;
      changed.notify_all();
    }
    bool done = false;
    {
      std::unique_lock lock(state);
      done = changed.wait_for(lock, std::chrono::duration<double>(std::max(0.0, timeout)), [&] { return ended; });
    }
    if (thread.joinable()) {
      if (done) {
        thread.join();
      } else {
        thread.detach();  // stuck in a facility call; it holds only this shared state
      }
    }
    return done;
  }
};

// ---------------------------------------------------------------- the latest-wins lane

struct ReaderAccessibility::LatestLane {
  // A task computes on the lane and answers the delivery of its value to its callback.
  using Task = std::function<std::function<void()>(const LaneAutomation&)>;

  QString name;
  AutomationFactory factory;
  std::mutex state;
  std::condition_variable changed;
  std::optional<Task> waiting;
  bool closed = false;
  bool ended = false;
  // Held while a callback runs: once `close` has it, no callback runs again.
  std::timed_mutex delivering;
  std::thread thread;

  // Runs `callback` unless the lane has closed, which is checked under the lock first.
  void deliver(const std::function<void()>& callback) {
    std::unique_lock gate(delivering);
    {
      std::lock_guard lock(state);
      if (closed) return;
    }
    try {
      callback();
    } catch (...) {
      // a callback's failure is ignored
    }
  }

  void run() {
    Apartment apartment;
    const LaneAutomation lane = make_automation(factory);
    for (;;) {
      Task task;
      {
        std::unique_lock lock(state);
        changed.wait(lock, [&] { return closed || waiting.has_value(); });
        if (closed) break;
        task = std::move(*waiting);
        waiting.reset();
      }
      std::function<void()> delivery;
      try {
        delivery = task(lane);
      } catch (...) {
        delivery = {};
      }
      if (delivery) deliver(delivery);
    }
    std::lock_guard lock(state);
    ended = true;
    changed.notify_all();
  }

  bool submit(Task task) {
    {
      std::lock_guard lock(state);
      if (closed) return false;
      waiting = std::move(task);  // a replaced task, with its callback, never runs
    }
    changed.notify_all();
    return true;
  }

  bool close(double timeout) {
    {
      std::lock_guard lock(state);
      closed = true;
      waiting.reset();
    }
    changed.notify_all();
    const auto bound = std::chrono::duration<double>(std::max(0.0, timeout));
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(bound);
    // Wait out a callback that is running now; after this none starts.
    if (delivering.try_lock_until(until)) delivering.unlock();
    bool done = false;
    {
      std::unique_lock lock(state);
      done = changed.wait_until(lock, until, [&] { return ended; });
    }
    if (thread.joinable()) {
      if (done) {
        thread.join();
      } else {
        thread.detach();  // stuck in a facility call; it holds only this shared state
      }
    }
    return done;
  }
};

// ---------------------------------------------------------------- the provider map

// Touched only by tasks on the pointer lane.
struct ReaderAccessibility::Map {
  std::optional<std::int64_t> reading;
  os::Hwnd window = 0;
  std::vector<text_map::TextProvider> providers;
  std::optional<elements::LineProvider> lines;
  double built = 0;

  bool settled() const {
    if (lines) return true;
    for (const auto& provider : providers) {
      if (control_type(provider.element) == CONTROL_TYPE_DOCUMENT) return true;
    }
    return false;
  }
  bool stale(std::int64_t generation, os::Hwnd target, double now) const {
    if (!reading || *reading != generation || window != target) return true;
    return !settled() && now - built >= MAP_REBUILD_INTERVAL;
  }
  void build(const LaneAutomation& lane, os::Hwnd target, std::int64_t generation, double now) {
    providers.clear();
    lines.reset();
    os::ElementPtr root;
    if (target != 0 && lane.automation) {
      root = neutral(os::ElementPtr{}, [&] { return lane.automation->element_from_handle(target); });
    }
    if (root) providers = text_map::find_text_providers(lane.automation, root, lane.library);
    if (root && providers.empty()) lines = elements::find_lines(lane.automation, root, lane.library);
    reading = generation;
    window = target;
    built = now;
  }
  void ensure(const LaneAutomation& lane, os::Hwnd target, std::int64_t generation, double now) {
    if (stale(generation, target, now)) build(lane, target, generation, now);
  }
  void forget() {
    reading.reset();
    providers.clear();
    lines.reset();
  }
};

// ---------------------------------------------------------------- the object

ReaderAccessibility::ReaderAccessibility(AutomationFactory automation, AutomationFactory selection,
                                         AutomationFactory pointer, std::shared_ptr<const Clock> clock)
    : map_(std::make_shared<Map>()), clock_(clock ? std::move(clock) : std::make_shared<SystemClock>()) {
  if (!selection) selection = automation;
  if (!pointer) pointer = automation;
  extract_ = std::make_shared<ComLane>();
  extract_->name = QStringLiteral("Vesk reader accessibility (extract)");
  extract_->factory = automation;
  extract_->task = [](const LaneAutomation& lane, const os::Rect& region, double deadline) {
    return extract_region(lane.automation, region, deadline);
  };
  selection_ = std::make_shared<ComLane>();
  selection_->name = QStringLiteral("Vesk reader accessibility (selection)");
  selection_->factory = selection;
  selection_->task = [](const LaneAutomation& lane, const os::Rect&, double deadline) {
    return collect_focused_selection(lane.automation, lane.library, deadline);
  };
  pointer_ = std::make_shared<LatestLane>();
  pointer_->name = QStringLiteral("Vesk reader accessibility (pointer)");
  pointer_->factory = pointer;
  for (const auto& lane : {extract_, selection_}) {
    lane->thread = spawn_thread(lane->name, [lane] { lane->run(); });
  }
  auto latest = pointer_;
  pointer_->thread = spawn_thread(pointer_->name, [latest] { latest->run(); });
}

ReaderAccessibility::~ReaderAccessibility() { close(); }

std::optional<AccessibilityResult> ReaderAccessibility::extract(const os::Rect& region, double timeout) {
  return extract_->submit(region, timeout);
}

std::optional<AccessibilityResult> ReaderAccessibility::focused_selection(double timeout) {
  return selection_->submit(os::Rect{}, timeout);
}

bool ReaderAccessibility::open_text_map(os::Hwnd window, std::int64_t generation, std::function<void(bool)> callback) {
  auto map = map_;
  auto clock = clock_;
  return pointer_->submit([map, clock, window, generation, callback](const LaneAutomation& lane) -> std::function<void()> {
    if (!lane.automation) return {};
    map->ensure(lane, window, generation, clock->monotonic());
    const bool found = !map->providers.empty() || map->lines.has_value();
    if (!callback) return {};
    return [callback, found] { callback(found); };
  });
}

bool ReaderAccessibility::pointer_query(const QString& kind, std::int64_t generation, os::Hwnd window,
                                        std::vector<os::Point> points, PointCallback callback, HeadCallback head,
                                        text_map::FilterSink* sink) {
  auto map = map_;
  auto clock = clock_;
  std::weak_ptr<LatestLane> lane_state = pointer_;
  return pointer_->submit([=](const LaneAutomation& lane) -> std::function<void()> {
    if (!lane.automation || points.empty()) return {};
    std::optional<text_map::PointText> answer;
    try {
      map->ensure(lane, window, generation, clock->monotonic());
      const os::Point first = points.front();
      const os::Point second = points.size() > 1 ? points[1] : first;
      // The head goes through the same gate as the answer: never after the lane closed.
      HeadCallback gated;
      if (head) {
        gated = [lane_state, head](const text_map::PointText& sentence) {
          if (auto live = lane_state.lock()) live->deliver([&] { head(sentence); });
        };
      }
      if (const text_map::TextProvider* provider = text_map::choose_provider(map->providers, first)) {
        if (kind == QLatin1String("hover")) {
          answer = text_map::sentence_rects(*provider, first);
        } else if (kind == QLatin1String("read_from")) {
          answer = text_map::read_from(*provider, first, gated, sink);
        } else if (kind == QLatin1String("drag") || kind == QLatin1String("range")) {
          answer = text_map::range_between(*provider, first, second, kind == QLatin1String("range"));
        }
      } else if (map->lines) {
        if (kind == QLatin1String("hover")) {
          answer = elements::sentence_rects(*map->lines, first);
        } else if (kind == QLatin1String("read_from")) {
          answer = elements::read_from(*map->lines, first, gated);
        } else if (kind == QLatin1String("drag") || kind == QLatin1String("range")) {
          answer = elements::range_between(*map->lines, first, second, kind == QLatin1String("range"));
        }
      }
    } catch (...) {
      answer.reset();
    }
    if (!callback) return {};
    return [callback, answer] { callback(answer); };
  });
}

bool ReaderAccessibility::forget_text_map() {
  auto map = map_;
  return pointer_->submit([map](const LaneAutomation&) -> std::function<void()> {
    map->forget();
    return {};
  });
}

bool ReaderAccessibility::close(double timeout) {
  const bool extract_ended = extract_->close(timeout);
  const bool selection_ended = selection_->close(timeout);
  const bool pointer_ended = pointer_->close(timeout);
  return extract_ended && selection_ended && pointer_ended;
}

}  // namespace vesk::reader::accessibility
