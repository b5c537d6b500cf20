#pragma once
// Working from a window's pixels where it offers no usable controls. Every look is a PNG of the
// fully visible target window, held in memory only; the hosted "assistant-vision" function
// describes it, proposes actions on it and judges the change between the frame before an input and
// a frame after it. Every screen action is bound to the exact frame it was planned on: right before
// the input the window is captured again, and unless its pixels, bounds and DPI are unchanged
// nothing is sent. Nothing the hosted side returns becomes an action before the candidate planner
// has checked it against the screen tools, and coordinates are relative to the frame, so a point
// can never fall outside it.

#include "assistant/executor.h"
#include "assistant/hosted.h"
#include "assistant/input.h"
#include "assistant/planner.h"
#include "assistant/runner.h"
#include "core/clock.h"

#include <QByteArray>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vesk::assistant {

// The largest PNG sent to the hosted function, and the largest capture a look accepts.
inline constexpr qsizetype MAX_IMAGE_BYTES = 4194304;
inline constexpr qsizetype MAX_CAPTURE_BYTES = 16777216;
inline constexpr int SCREEN_DESCRIPTION_LIMIT = 6000;
inline constexpr int EXPECTED_CHANGE_LIMIT = 1000;
// Frames, descriptions and assessments an adapter keeps, each.
inline constexpr std::size_t KEPT_LOOKS = 3;

// One picture of a target window: its PNG bytes (kept in memory only) and their SHA-256.
struct Frame {
  Target target;
  Bounds bounds;
  std::int64_t dpi = 0;
  QByteArray png;
  std::string digest;  // lower-case hexadecimal SHA-256 of `png`
};
Frame make_frame(const Target& target, const Bounds& bounds, std::int64_t dpi, QByteArray png);

// The physical point of a relative one: 0 is the first pixel inside the bounds, 1 the last, halves
// to even. "x" and "y" must be numbers from 0 to 1 ("argument_type", "argument_range").
input::Point point(const Bounds& bounds, const Json& x, const Json& y);

// Types text or presses a chord in the target; answers the clean-up of a clipboard paste, if any.
using VisualKeyboard = std::function<std::function<void()>(const std::string& tool, const Target& target,
                                                           const Bounds& bounds, const std::string& value,
                                                           const CancelTokenPtr& cancel)>;

class VisualAdapter final : public ToolAdapter {
 public:
  using Capture = std::function<Frame(const Target& target, const CancelTokenPtr& cancel)>;
  using Pointer = std::function<void(const std::string& tool, const Target& target, const Bounds& bounds,
                                     input::Point start, input::Point end, const CancelTokenPtr& cancel)>;
  using Verifier = std::function<bool(const std::string& expected, const Frame& before, const Frame& after)>;
  using Describe = std::function<std::string(const Frame& frame, const CancelTokenPtr& cancel)>;
  using Scroll = std::function<void(const Target& target, const Bounds& bounds, input::Point position,
                                    const Json& delta, const CancelTokenPtr& cancel)>;
  using Assess = std::function<Frozen(const std::string& expected, const Frame& before, const Frame& after,
                                      const CancelTokenPtr& cancel)>;

  VisualAdapter(Capture capture, Pointer inputs, std::int64_t generation, Verifier verifier = {},
                Describe describe = {}, VisualKeyboard keyboard = {}, Scroll scroll = {}, Assess assess = {},
                std::shared_ptr<Clock> clock = SystemClock::shared());

  // The click and the drag always; typing and key presses with a keyboard; scrolling with a scroll
  // function.
  void register_tools(ToolRegistry& registry, const std::shared_ptr<VisualAdapter>& self) const;
  std::vector<std::string> tool_names() const;
  std::int64_t generation() const { return generation_; }

  // A look that describes a screen not described yet (one hosted call per distinct screen).
  Observation observe(const Target& target, const CancelTokenPtr& cancel) override;
  // Never describes, so an unchanged screen gives exactly its earlier facts.
  bool has_preflight() const override { return true; }
  Observation preflight(const Observation& before, const CancelTokenPtr& cancel) override;
  // BeforeInputChanged "pixels_or_geometry_changed" unless a fresh capture shows the observed frame.
  void perform(const Action& action, const Observation& observed, const CancelTokenPtr& cancel) override;
  bool has_observe_result() const override { return true; }
  Observation observe_result(const Action& action, const Observation& before, const CancelTokenPtr& cancel) override;
  bool verify(const Action& action, const Observation& before, const Observation& after) override;
  // For an unverified click whose frame changed as the assessment saw it; none otherwise.
  std::optional<Json> recovery_evidence(const Action& action, const Observation& before,
                                        const Observation& after) override;
  bool has_finish_input() const override { return true; }
  void finish_input() override;
  void clear_observations() override;

  // The frame behind an observation this adapter made, while it is kept.
  std::optional<Frame> frame(const std::string& observation_id) const;

 private:
  struct Assessment {
    std::string action_id;
    std::string expected;
    std::string before;
    std::string after;
    bool verified = false;
  };
  // Insertion-ordered, at most KEPT_LOOKS entries; a newer one drops the oldest.
  template <class V>
  struct Recent {
    std::vector<std::pair<std::string, V>> entries;
    const V* find(const std::string& key) const;
    void put(const std::string& key, V value);
  };

  Observation look(const Target& target, const CancelTokenPtr& cancel, bool describe);
  Observation look_once(const Target& target, const CancelTokenPtr& cancel, bool describe);
  // Takes the pending clean-up of the last keyboard input out and runs it, outside the lock.
  void run_input_cleanup();

  Capture capture_;
  Pointer inputs_;
  const std::int64_t generation_;
  Verifier verifier_;
  Describe describe_;
  VisualKeyboard keyboard_;
  Scroll scroll_;
  Assess assess_;
  std::shared_ptr<Clock> clock_;

  // Guards everything below: a session clear may empty it from another thread while the worker is
  // inside a call. Never held across a capture, an input, a hosted call or a clean-up.
  mutable std::mutex mutex_;
  Recent<std::string> descriptions_;  // by frame digest
  Recent<Frame> frames_;              // by observation id
  Recent<Assessment> assessments_;    // by observation id
  std::optional<Frame> before_;
  std::function<void()> input_cleanup_;
};

// The client of "assistant-vision": one or two PNGs with each request, the reply checked before use.
class HostedVision {
 public:
  HostedVision(BackendClient backend, CancelTokenPtr cancel);

  // "invalid_screen_description" unless the reply is exactly {"summary": non-blank text of at most
  // 6,000 characters}.
  std::string describe(const Frame& frame, const CancelTokenPtr& cancel) const;
  // The reply as it came (the candidate planner validates it).
  Frozen propose(const Json& payload, const Frame& frame, const CancelTokenPtr& cancel) const;
  // "visual_assessment_binding" for frames of different targets or geometry; the reply as it came.
  Frozen assess(const std::string& expected, const Frame& before, const Frame& after,
                const CancelTokenPtr& cancel) const;
  // False without a call for frames of different targets or geometry; "invalid_visual_review"
  // unless the reply is exactly {"verified": boolean}. Uses the token it was built with.
  bool verify(const std::string& expected, const Frame& before, const Frame& after) const;

 private:
  // "vision_image_limit" unless there are one or two non-empty PNGs within MAX_IMAGE_BYTES.
  Frozen request(const std::string& operation, const Json& payload, const std::vector<const Frame*>& images,
                 const CancelTokenPtr& cancel) const;
  BackendClient backend_;
  CancelTokenPtr cancel_;
};

// Proposals on the very pixels of the observation the actions will be bound to.
class VisualPlanner final : public Planner {
 public:
  using Propose = std::function<Frozen(const Json& payload, const Frame& frame, const CancelTokenPtr& cancel)>;

  VisualPlanner(std::shared_ptr<VisualAdapter> adapter, std::shared_ptr<ToolRegistry> registry, Propose infer);

  // "visual_frame_unavailable" when the observation's frame is gone or is not the observed one.
  Options candidates(const std::string& request, const Observation& look, const std::vector<Json>& history,
                     const CancelTokenPtr& token) override;

 private:
  std::shared_ptr<VisualAdapter> adapter_;
  std::shared_ptr<ToolRegistry> registry_;
  Propose infer_;
};

// Builds the visual surface of a target for a session: one adapter per target, replaced by the next
// and dropped when the session clears. Clicks, drags and key presses always go to the owner's review.
class HostedVisualFactory {
 public:
  // `geometry` is the screen input guards' look at the target's visible bounds; `keyboard` the
  // clipboard paste path, else typing goes through screen_keyboard.
  HostedVisualFactory(BackendClient backend, VisualAdapter::Capture capture, input::VisibleGeometry geometry,
                      VisualKeyboard keyboard = {});

  Surface operator()(const Target& target, const SessionPtr& session);
  // The frame behind an observation of the adapter kept for its target in its generation.
  std::optional<Frame> frame(const Observation& observation) const;

 private:
  struct Kept {
    std::mutex mutex;
    std::map<Target, std::shared_ptr<VisualAdapter>> adapters;
  };
  BackendClient backend_;
  VisualAdapter::Capture capture_;
  input::VisibleGeometry geometry_;
  VisualKeyboard keyboard_;
  std::shared_ptr<Kept> kept_ = std::make_shared<Kept>();
};

// The runtime's visual factory (its VisualFactory) over a shared factory, which the review reads
// frames back from.
std::function<Surface(const Target&, const SessionPtr&)> visual_factory(std::shared_ptr<HostedVisualFactory> factory);

}  // namespace vesk::assistant
