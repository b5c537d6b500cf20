/*
 * Reads which element has the keyboard focus, whether it is a password field and where its caret
 * stands, through UI Automation on a dedicated thread. Callers queue a request and wait for a
 * bounded time, so a call that hangs costs them no more than their timeout. One probe is shared by
 * the process and is replaced when its thread has ended. The caller and the thread share only a
 * state block and the requests, both reference-counted, so a stuck thread can be abandoned. A
 * separate self-check loads the automation binding from several threads at once and writes the
 * outcome as JSON.
 */
#include "platform/accessibility.h"

#include "core/json.h"
#include "core/log.h"
#include "core/threads.h"
#include "platform/os/installed.h"

#include <QFile>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <typeinfo>
#include <variant>

namespace vesk::platform::accessibility {

namespace {

using Seconds = std::chrono::duration<double>;

// Makes any number fit for a timed wait. Negative, NaN and infinite values all become 0, so
// infinity means no wait rather than an endless one; the rest is capped at 86400 seconds, one day.
Seconds bounded(double seconds) {
  if (!std::isfinite(seconds) || seconds < 0) return Seconds(0);
  return Seconds(std::min(seconds, 86400.0));
}

// ---------------------------------------------------------------- the loader

std::mutex& uia_lock() {
  // Held by uia_module over the whole load, check and reload, so one thread cannot unload the
  // binding while another is checking it.
  static std::mutex lock;
  return lock;
}

bool complete(const os::TypeBindingPtr& binding) {
  // A binding can load and still lack its classes; both names must be there before it is used.
  return binding && binding->offers("CUIAutomation") && binding->offers("IUIAutomation");
}

bool is_uia_binding(const std::u16string& name) {
  for (const char16_t* prefix : UIA_MODULES) {
    const std::u16string p(prefix);
    // A prefix test, so longer names that begin with a listed module name count as well.
    if (name.compare(0, p.size(), p) == 0) return true;
  }
  return false;
}

// Drops every loaded form of the binding and its cached source, so the next load generates it again.
void forget_uia(os::ComLayer& com) {
  for (const std::u16string& name : com.loaded_bindings()) {
    if (!is_uia_binding(name)) continue;
    com.unload_binding(name);
    com.delete_cached_binding(name);  // a file that cannot be deleted is left
  }
  com.clear_lookup_caches();
}

// ---------------------------------------------------------------- carets

// A rectangle number as a whole pixel (truncated); none when it is not a finite 32-bit value.
std::optional<std::int32_t> pixel(double value) {
  // NaN must go first: it would pass both range comparisons below, and converting it to an integer
  // is undefined.
  if (!std::isfinite(value)) return std::nullopt;
  // Truncates towards zero: 10.9 becomes 10 and -3.7 becomes -3.
  const double whole = std::trunc(value);
  if (whole < std::numeric_limits<std::int32_t>::min() || whole > std::numeric_limits<std::int32_t>::max()) {
    return std::nullopt;
  }
  return static_cast<std::int32_t>(whole);
}

// Uses the first rectangle only, read as left, top, width and height. A box too wide for its
// height is refused as not being a caret: with factor 1 and height 20 the limit is max(12, 20) =
// 20, so width 2 passes and width 25 does not. The 12 keeps a very low box from being refused for
// a few pixels of width.
std::optional<Caret> caret_of(const std::vector<double>& rects, double width_limit_factor) {
  if (rects.size() < 4) return std::nullopt;
  const double width = rects[2];
  const double height = rects[3];
  if (!std::isfinite(width) || !std::isfinite(height)) return std::nullopt;
  if (!(width <= std::max(12.0, width_limit_factor * height))) return std::nullopt;
  const auto left = pixel(rects[0]);
  const auto top = pixel(rects[1]);
  const auto tall = pixel(height);
  if (!left || !top || !tall) return std::nullopt;
  // Very low carets are raised to the minimum height, so callers never get a zero or negative one
  // as long as that constant is positive.
  return Caret{*left, *top, std::max(MIN_CARET_HEIGHT, *tall)};
}

// Failures of one query that mean "no answer here", never a broken probe.
template <class F>
auto quietly(F&& body) -> decltype(body()) {
  // Only these four kinds are swallowed. Anything else passes through to serve, whose outer catch
  // ends the probe thread.
  try {
    return body();
  } catch (const os::ComError&) {
  } catch (const ValueFailure&) {
  } catch (const std::bad_variant_access&) {
  } catch (const std::bad_cast&) {
  }
  return std::nullopt;
}

std::optional<Caret> caret_from_pattern2(const os::ElementPtr& element) {
  return quietly([&]() -> std::optional<Caret> {
    auto pattern = std::dynamic_pointer_cast<os::TextPattern2>(element->current_pattern(os::UIA_TextPattern2Id));
    if (!pattern) return std::nullopt;
    bool active = false;
    auto range = pattern->caret_range(&active);
    if (!range) return std::nullopt;
    const auto rects = range->bounding_rectangles();
    // A caret that is not active is no answer, even when it has a rectangle; the selection is
    // tried next.
    if (!active) return std::nullopt;
    return caret_of(rects, 1.0);
  });
}

std::optional<Caret> caret_from_selection(const os::ElementPtr& element) {
  return quietly([&]() -> std::optional<Caret> {
    auto pattern = std::dynamic_pointer_cast<os::TextPattern>(element->current_pattern(os::UIA_TextPatternId));
    if (!pattern) return std::nullopt;
    const auto selection = pattern->selection();
    if (selection.empty() || !selection.front()) return std::nullopt;
    // Works on a clone, because the next step widens the range and the selection's own range
    // should stay as reported.
    auto range = selection.front()->clone();
    if (!range) return std::nullopt;
    // A bare caret is an empty range, which may have no rectangle; widening it to the enclosing
    // character gives it one.
    range->expand_to_enclosing_unit(os::TextUnit_Character);
    const auto rects = range->bounding_rectangles();
    if (rects.size() < 4 || range->text(-1).empty()) return std::nullopt;
    // The box is now that of a character rather than a thin caret, so twice the height is allowed
    // as width.
    return caret_of(rects, 2.0);
  });
}

// ---------------------------------------------------------------- the probe thread

void serve(const std::shared_ptr<Probe::Shared>& shared) {
  std::shared_ptr<Probe::Request> current;
  const auto com = os::get<os::ComLayer>();
  bool joined = false;
  try {
    if (!com) throw UiaModuleError();
    const os::HResult joined_result = com->co_initialize_ex(os::COINIT_MULTITHREADED);
    if (joined_result < 0) throw os::ComError(joined_result);
    // Set only after success, because each successful initialisation needs exactly one matching
    // uninitialise.
    joined = true;
    const os::AutomationPtr automation = uia_module()->create_automation();
    if (!automation) throw ValueFailure(NULL_POINTER);
    for (;;) {
      {
        std::unique_lock lock(shared->mutex);
        shared->wake.wait(lock, [&] { return shared->stop || !shared->waiting.empty(); });
        // Stop wins over waiting requests; those are answered with nothing after the loop.
        if (shared->stop) break;
        current = shared->waiting.front();
        shared->waiting.pop_front();
      }
      // An expected failure becomes an empty answer and the loop goes on.
      std::optional<Focus> answer = quietly([&]() -> std::optional<Focus> { return read_focus(automation); });
      // The caller may have given up by now; the request is shared, so finishing it late does no
      // harm.
      current->finish(std::move(answer));
      current.reset();
    }
  } catch (...) {
    log::warning(QStringLiteral("accessibility: probe stopped error=%1").arg(failure_name(std::current_exception())));
    // `current` is null if the failure came during set-up, before any request was taken.
    if (current) current->finish(std::nullopt);
  }
  // The automation object was local to the try block, so this thread's reference is gone before
  // COM is left.
  if (joined) {
    try {
      com->co_uninitialize();
    } catch (...) {
    }
  }
  std::deque<std::shared_ptr<Probe::Request>> left;
  {
    std::lock_guard lock(shared->mutex);
    // Set under the same lock that empties the queue. snapshot checks `ended` under that lock too,
    // so no request can slip in after the swap and wait for an answer that won't come.
    shared->ended = true;
    left.swap(shared->waiting);
  }
  for (auto& request : left) request->finish(std::nullopt);
  shared->ended_signal.notify_all();
}

// The process's one probe, with the mutex that guards replacing it.
struct ModuleProbe {
  std::mutex mutex;
  std::shared_ptr<Probe> probe;
};

ModuleProbe& module_probe() {
  static ModuleProbe instance;
  return instance;
}

// ---------------------------------------------------------------- the self-check

class BrokenBarrierError : public std::runtime_error {
 public:
  BrokenBarrierError() : std::runtime_error("barrier broken") {}
};

// A barrier whose wait has a bound; a wait that runs out breaks it for every party.
class Barrier {
 public:
  explicit Barrier(int parties) : parties_(parties) {}
  void wait(double timeout) {
    std::unique_lock lock(mutex_);
    if (broken_) throw BrokenBarrierError();
    const int generation = generation_;
    // The last party to arrive opens the barrier by moving to the next generation, and resets the
    // count so that it can be used again.
    if (++count_ == parties_) {
      ++generation_;
      count_ = 0;
      changed_.notify_all();
      return;
    }
    const bool passed =
        changed_.wait_for(lock, bounded(timeout), [&] { return generation_ != generation || broken_; });
    // Checked before anything else, so a party whose round was completed passes even if the
    // barrier broke afterwards.
    if (generation_ != generation) return;
    if (!passed) {
      // One timeout breaks the barrier for good: parties already waiting wake and throw, and later
      // ones throw on arrival.
      broken_ = true;
      changed_.notify_all();
    }
    throw BrokenBarrierError();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int parties_;
  int count_ = 0;
  int generation_ = 0;
  bool broken_ = false;
};

struct CheckState {
  // Has one place more than there are lanes, for the calling thread: 4 lanes give 5 slots and a
  // barrier of 5, with the caller at index 4. `done` takes its size from `outcomes`, which must
  // therefore stay declared before it.
  explicit CheckState(int lanes) : outcomes(static_cast<std::size_t>(lanes) + 1), done(outcomes.size(), false), barrier(lanes + 1) {}
  std::mutex mutex;
  std::condition_variable finished;
  std::vector<std::optional<QString>> outcomes;
  std::vector<bool> done;
  Barrier barrier;
};

void check_lane(const std::shared_ptr<CheckState>& state, const std::shared_ptr<os::ComLayer>& com, int index,
                bool started, double barrier_seconds) {
  QString outcome;
  bool joined = false;
  try {
    // The lane run on the calling thread passes false and uses whatever COM state that thread
    // already has.
    if (started) {
      if (!com) throw UiaModuleError();
      const os::HResult result = com->co_initialize_ex(os::COINIT_MULTITHREADED);
      if (result < 0) throw os::ComError(result);
      joined = true;
    }
    // Holds the lanes until all have arrived, so that they reach the binding loader together.
    state->barrier.wait(barrier_seconds);
    const os::AutomationPtr automation = uia_module()->create_automation();
    if (!automation) throw ValueFailure(NULL_POINTER);
    outcome = QStringLiteral("ok");
  } catch (...) {
    outcome = failure_name(std::current_exception());
  }
  if (joined) {
    try {
      com->co_uninitialize();
    } catch (...) {
    }
  }
  {
    std::lock_guard lock(state->mutex);
    // Recorded only after COM is left, so a lane stuck in that call still counts as unfinished.
    state->outcomes[static_cast<std::size_t>(index)] = outcome;
    state->done[static_cast<std::size_t>(index)] = true;
  }
  state->finished.notify_all();
}

}  // namespace

// ---------------------------------------------------------------- loader and focus

os::TypeBindingPtr uia_module() {
  std::lock_guard lock(uia_lock());
  const auto com = os::get<os::ComLayer>();
  if (!com) throw UiaModuleError();
  os::TypeBindingPtr binding = com->load_type_library(UIA_LIBRARY);
  if (!complete(binding)) {
    // An incomplete binding is thrown away with its cached source and loaded once more; a second
    // incomplete result is an error.
    forget_uia(*com);
    binding = com->load_type_library(UIA_LIBRARY);
  }
  if (!complete(binding)) throw UiaModuleError();
  return binding;
}

os::ElementPtr focused_element(const os::AutomationPtr& automation, os::Hwnd native_focus) {
  if (!automation) throw ValueFailure(NULL_POINTER);
  const os::ElementPtr element = automation->focused_element();
  if (!element) throw ValueFailure(NULL_POINTER);
  // Most elements can be used as they are. The bridge class is the exception: the real editor has
  // to be searched for below it.
  if (element->current_class_name() != WINUI_BRIDGE_CLASS) return element;

  if (native_focus == 0 || element->current_is_password()) throw ValueFailure(NO_VERIFIABLE_EDITOR);
  const os::ElementPtr root = automation->element_from_handle(native_focus);
  if (!root) throw ValueFailure(NULL_POINTER);
  // Matches edit controls that report the keyboard focus; both conditions must hold.
  const os::ConditionPtr condition =
      automation->create_and_condition(automation->create_property_condition(os::UIA_HasKeyboardFocusPropertyId, true),
                                       automation->create_property_condition(os::UIA_ControlTypePropertyId,
                                                                             std::int32_t{os::UIA_EditControlTypeId}));
  std::vector<std::pair<os::RuntimeId, os::ElementPtr>> collected;
  for (const os::ElementPtr& candidate : root->find_all(os::TreeScope_Descendants, condition)) {
    if (!candidate) throw ValueFailure(NO_VERIFIABLE_EDITOR);
    const os::RuntimeId id = candidate->runtime_id();
    // Without an id, duplicates can't be told from separate editors, so the search gives up rather
    // than guess.
    if (id.empty()) throw ValueFailure(NO_VERIFIABLE_EDITOR);
    auto same = std::find_if(collected.begin(), collected.end(), [&](const auto& entry) { return entry.first == id; });
    if (same != collected.end()) {
      same->second = candidate;  // the later report of the same node replaces the earlier
    } else {
      collected.emplace_back(id, candidate);
    }
    // Counts distinct ids, so the same editor reported twice is still one; a second id makes the
    // choice ambiguous.
    if (collected.size() >= 2) throw ValueFailure(MORE_THAN_ONE_EDITOR);
  }
  if (collected.empty()) throw ValueFailure(NO_STABLE_EDITOR);
  // The search takes time and the focus may have moved meanwhile. The editor is returned only if
  // the focus is still on the element the search began with.
  const os::ElementPtr now = automation->focused_element();
  if (!now || !automation->compare_elements(element, now)) throw ValueFailure(NO_STABLE_EDITOR);
  return collected.front().second;
}

Focus read_focus(const os::AutomationPtr& automation) {
  const Target plain = capture_target(false);
  const os::ElementPtr element = focused_element(automation, plain.focus);
  Focus focus;
  focus.identity = element->runtime_id();
  focus.password = element->current_is_password();
  // For a password field no caret is looked up and no text range is touched; `caret` stays empty.
  if (!focus.password) {
    focus.caret = caret_from_pattern2(element);
    if (!focus.caret) focus.caret = caret_from_selection(element);
  }
  return focus;
}

// ---------------------------------------------------------------- the probe

void Probe::Request::finish(std::optional<Focus> answer) {
  {
    std::lock_guard lock(mutex);
    // The first answer stands; later ones are dropped.
    if (done) return;
    result = std::move(answer);
    done = true;
  }
  done_signal.notify_all();
}

std::shared_ptr<Probe> Probe::start() {
  std::shared_ptr<Probe> probe(new Probe());
  probe->shared_ = std::make_shared<Shared>();
  auto shared = probe->shared_;
  // The thread captures the shared state and not the probe, so it can go on after the probe is
  // destroyed.
  probe->thread_ = spawn_thread(QStringLiteral("Vesk accessibility"), [shared] { serve(shared); });
  return probe;
}

Probe::~Probe() {
  // Destroying a std::thread that is still joinable would terminate the process.
  if (thread_.joinable()) retire();
}

std::optional<Focus> Probe::snapshot(double timeout) {
  auto request = std::make_shared<Request>();
  {
    std::lock_guard lock(shared_->mutex);
    if (shared_->ended || shared_->stop) return std::nullopt;
    // A request whose caller has timed out stays queued, so new calls get nothing until the thread
    // takes it.
    if (!shared_->waiting.empty()) return std::nullopt;  // one already waits behind the one being served
    shared_->waiting.push_back(request);
  }
  shared_->wake.notify_one();
  std::unique_lock lock(request->mutex);
  request->done_signal.wait_for(lock, bounded(timeout), [&] { return request->done; });
  // Still under the request's lock, so `done` and `result` are read as one pair.
  if (!request->done) return std::nullopt;
  return request->result;
}

bool Probe::alive() const { return !shared_->ended; }

// Asks the thread to stop and waits up to `bound` for it to end. The thread looks at `stop` only
// between requests, so a call in progress is waited for, not interrupted.
void Probe::retire(double bound) {
  {
    std::lock_guard lock(shared_->mutex);
    shared_->stop = true;
  }
  shared_->wake.notify_all();
  bool ended = false;
  {
    std::unique_lock lock(shared_->mutex);
    ended = shared_->ended_signal.wait_for(lock, bounded(bound), [&] { return shared_->ended.load(); });
  }
  if (!thread_.joinable()) return;
  if (ended) {
    thread_.join();
  } else {
    thread_.detach();  // stuck in a facility call; it holds only the shared state
  }
}

std::shared_ptr<Probe> warm() {
  auto& module = module_probe();
  std::shared_ptr<Probe> ended;
  std::shared_ptr<Probe> running;
  {
    std::lock_guard lock(module.mutex);
    if (!module.probe || !module.probe->alive()) {
      // The old probe is moved out and released after the lock, so other callers don't wait for
      // its destructor. If starting the new one throws, the slot is left empty and the next call
      // tries again.
      ended = std::move(module.probe);
      module.probe = Probe::start();
    }
    running = module.probe;
  }
  ended.reset();  // its thread has ended: joined at once
  return running;
}

std::optional<Focus> snapshot(double timeout) {
  try {
    return warm()->snapshot(timeout);
  } catch (...) {
    // Failing to start the thread looks the same to the caller as no answer.
    return std::nullopt;
  }
}

void retire_probe(double bound) {
  std::shared_ptr<Probe> probe;
  {
    auto& module = module_probe();
    std::lock_guard lock(module.mutex);
    // Emptying the slot first lets the wait run outside the lock. A later warm or snapshot then
    // starts a new probe.
    probe = std::move(module.probe);
  }
  if (probe) probe->retire(bound);
}

// ---------------------------------------------------------------- self-check

QString failure_name(std::exception_ptr failure) {
  const QString full = exception_type_name(failure);
  const qsizetype cut = full.lastIndexOf(QStringLiteral("::"));
  // Keeps what follows the last "::": "vesk::AuthError" becomes "AuthError", and a name without a
  // scope is returned whole.
  return cut < 0 ? full : full.mid(cut + 2);
}

int self_check(const QString& path, int lanes, SelfCheckBounds bounds) {
  lanes = std::clamp(lanes, 0, 64);
  auto state = std::make_shared<CheckState>(lanes);
  const auto com = os::get<os::ComLayer>();

  std::vector<std::thread> threads(static_cast<std::size_t>(lanes));
  for (int i = 0; i < lanes; ++i) {
    try {
      threads[static_cast<std::size_t>(i)] =
          std::thread([state, com, i, bounds] { check_lane(state, com, i, true, bounds.barrier_seconds); });
    } catch (...) {
      // A lane that could not start leaves its slot empty; the barrier then runs out for the others.
    }
  }
  // The caller takes the last slot itself. It must run after the threads are started, since the
  // barrier waits for it as well.
  check_lane(state, com, lanes, false, bounds.barrier_seconds);

  for (int i = 0; i < lanes; ++i) {
    std::thread& thread = threads[static_cast<std::size_t>(i)];
    if (!thread.joinable()) continue;
    bool done = false;
    {
      std::unique_lock lock(state->mutex);
      // The bound applies to each lane in turn, so several stuck lanes add up.
      done = state->finished.wait_for(lock, bounded(bounds.join_seconds),
                                      [&] { return state->done[static_cast<std::size_t>(i)]; });
    }
    if (done) {
      thread.join();
    } else {
      thread.detach();  // still stuck; it holds only the shared state and the process is about to end
    }
  }

  json::Json results = json::Json::array();
  bool ok = true;
  {
    // Still needed after the joins, because a detached lane may yet write its outcome.
    std::lock_guard lock(state->mutex);
    for (const auto& slot : state->outcomes) {
      if (slot.has_value()) {
        results.push_back(json::utf8(*slot));
      } else {
        // A null in the report marks a lane that did not start or did not finish in time.
        results.push_back(nullptr);
      }
      ok = ok && slot.has_value() && *slot == QLatin1String("ok");
    }
  }
  json::Json cache = nullptr;
  try {
    if (com) {
      if (auto folder = com->binding_cache_folder()) cache = json::utf8(QString::fromStdU16String(*folder));
    }
  } catch (...) {
    // The folder is only informative, so failing to find it does not change the result.
    cache = nullptr;
  }
  json::Json report = json::Json::object();
  report["ok"] = ok;
  report["results"] = results;
  report["cache"] = cache;

  QFile file(path);
  const std::string bytes = json::compact(report);
  if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) return 1;
  const bool written = file.write(bytes.data(), static_cast<qint64>(bytes.size())) == static_cast<qint64>(bytes.size());
  file.close();
  if (!written) return 1;
  // 0 needs both a fully written report and "ok" in every slot; a file that can't be opened or is
  // cut short also gives 1.
  return ok ? 0 : 1;
}

}  // namespace vesk::platform::accessibility
