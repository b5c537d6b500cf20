/*
 * Turns captures of a window into observations keyed by the SHA-256 of their pixels, and carries
 * out planned clicks, drags, typing and scrolling against them. A look stores its frame under a
 * fresh id; the planner fetches that frame to propose on, and perform captures again and stops if
 * the state differs. perform also leaves the frame it acted on in `before_`, which observe_result
 * and then verify compare with the next look, so they have to follow it in that order. The factory
 * at the end wires an adapter, the hosted calls, a planner and an executor together for one window
 * and session generation.
 */
#include "assistant/vision.h"

#include "core/unicode.h"

#include <QCryptographicHash>
#include <QUuid>

#include <cmath>

namespace vesk::assistant {
namespace {

AssistantError fail(const char* code) { return AssistantError(QString::fromLatin1(code)); }

// A null token is accepted and simply means there is no cancellation to look for.
void check(const CancelTokenPtr& token) {
  if (token) token->check();
}

// Id128 gives 32 hexadecimal digits without braces or dashes.
std::string fresh_id() { return QUuid::createUuid().toString(QUuid::Id128).toLower().toStdString(); }

// Text the hosted side wrote: non-blank and within `limit` characters.
bool usable_text(const Json& value, int limit) {
  if (!value.is_string()) return false;
  const std::string& text = value.get_ref<const std::string&>();
  // The limit counts code points, not bytes, so 6,000 accented letters pass a limit of 6,000
  // although their UTF-8 text is longer.
  return !unicode::is_blank(QString::fromStdString(text)) && code_points(text) <= static_cast<std::size_t>(limit);
}

// The visible change an action's planner expected.
std::string expected_of(const Action& action) {
  // A description that is not a string becomes an empty expectation instead of an error.
  const Json& description = action.expected().at("description");
  return description.is_string() ? description.get<std::string>() : std::string();
}

// Pixels are left out on purpose: two frames around an input normally differ there, but they can
// only be compared when window, bounds and DPI agree.
bool same_geometry(const Frame& a, const Frame& b) {
  return a.target.window() == b.target.window() && a.bounds == b.bounds && a.dpi == b.dpi;
}

}  // namespace

Frame make_frame(const Target& target, const Bounds& bounds, std::int64_t dpi, QByteArray png) {
  Frame frame{target, bounds, dpi, std::move(png), {}};
  // Hashes `frame.png`, because the parameter was moved from on the line before. Every later "same
  // screen" test in this code compares this digest, not the bytes.
  frame.digest = QCryptographicHash::hash(frame.png, QCryptographicHash::Sha256).toHex().toStdString();
  return frame;
}

// Maps a fraction to a pixel by scaling over the width or height minus one, so 1 lands on the last
// pixel inside and not on the exclusive edge. With left 100 and right 300, x = 0 gives 100, x = 1
// gives 100 + 199 = 299, and x = 0.5 gives 199.5, which rounds to 200.
input::Point point(const Bounds& bounds, const Json& x, const Json& y) {
  static const Field unit = Field::real(0.0, 1.0);
  // Both values are validated before any arithmetic, since get<double> below relies on them being
  // numbers.
  unit.validate(x);
  unit.validate(y);
  const double px = static_cast<double>(bounds.left) + x.get<double>() * static_cast<double>(bounds.right - bounds.left - 1);
  const double py = static_cast<double>(bounds.top) + y.get<double>() * static_cast<double>(bounds.bottom - bounds.top - 1);
  // nearbyint follows the current rounding mode; halves go to even under the default one.
  return {static_cast<std::int32_t>(std::nearbyint(px)), static_cast<std::int32_t>(std::nearbyint(py))};
}

// ---------------------------------------------------------------- adapter

template <class V>
const V* VisualAdapter::Recent<V>::find(const std::string& key) const {
  // A linear scan is enough for so few entries. The pointer leads into the vector and is invalid
  // after the next put or clear, so callers copy the value or finish with it while they hold the
  // lock.
  for (const auto& [k, v] : entries)
    if (k == key) return &v;
  return nullptr;
}

template <class V>
void VisualAdapter::Recent<V>::put(const std::string& key, V value) {
  // Removing the old entry first keeps keys unique and makes a repeated key the newest. With A, B,
  // C kept, putting A gives B, C, A, and putting D then drops B.
  std::erase_if(entries, [&](const auto& e) { return e.first == key; });
  entries.emplace_back(key, std::move(value));
  while (entries.size() > KEPT_LOOKS) entries.erase(entries.begin());
}

// Only the clock gets a replacement when null. The other optional functions may stay empty, and
// their absence is tested where they would be used.
VisualAdapter::VisualAdapter(Capture capture, Pointer inputs, std::int64_t generation, Verifier verifier,
                             Describe describe, VisualKeyboard keyboard, Scroll scroll, Assess assess,
                             std::shared_ptr<Clock> clock)
    : capture_(std::move(capture)),
      inputs_(std::move(inputs)),
      generation_(generation),
      verifier_(std::move(verifier)),
      describe_(std::move(describe)),
      keyboard_(std::move(keyboard)),
      scroll_(std::move(scroll)),
      assess_(std::move(assess)),
      clock_(clock ? std::move(clock) : SystemClock::shared()) {}

// Each tool carries `self` as its adapter, so `self` should be the shared owner of this very
// object. The effect names matter: the factory grants "edit" and "navigate" to the executor's
// policy, so changing one here changes which inputs run without review.
void VisualAdapter::register_tools(ToolRegistry& registry, const std::shared_ptr<VisualAdapter>& self) const {
  const Field unit = Field::real(0.0, 1.0);
  const Schema expected{{"description", Field::text(EXPECTED_CHANGE_LIMIT)}};
  const auto tool = [&](const char* name, Schema args, const char* effect) {
    registry.register_(Tool{name, std::move(args), expected, self, effect});
  };
  tool("screen.click", {{"x", unit}, {"y", unit}}, "interact");
  tool("screen.drag", {{"x", unit}, {"y", unit}, {"end_x", unit}, {"end_y", unit}}, "interact");
  if (keyboard_) {
    tool("screen.type_text", {{"text", Field::text(DEFAULT_TEXT_LENGTH)}}, "edit");
    tool("screen.press_key", {{"chord", Field::text(input::CHORD_LENGTH)}}, "interact");
  }
  if (scroll_) tool("screen.scroll", {{"x", unit}, {"y", unit}, {"delta", Field::whole(-1200, 1200)}}, "navigate");
}

// Has to name the same tools under the same conditions as register_tools, because the planner
// offers proposals from this list and looks them up in that registry.
std::vector<std::string> VisualAdapter::tool_names() const {
  std::vector<std::string> names = {"screen.click", "screen.drag"};
  if (keyboard_) {
    names.push_back("screen.type_text");
    names.push_back("screen.press_key");
  }
  if (scroll_) names.push_back("screen.scroll");
  return names;
}

// Captures the window, checks the capture, adds a description if one is known or wanted, and keeps
// the frame under the new observation's id. The lock is taken in short separate blocks so that the
// hosted description runs without it.
Observation VisualAdapter::look_once(const Target& target, const CancelTokenPtr& cancel, bool describe) {
  check(cancel);
  const Frame frame = capture_(target, cancel);
  const double captured_at = clock_->monotonic();
  check(cancel);
  // The capture bound is wider than the one for hosted images: a PNG between 4 MiB and 16 MiB
  // passes here, but HostedVision refuses to send it.
  if (!(frame.target.window() == target.window()) || frame.png.isEmpty() || frame.png.size() > MAX_CAPTURE_BYTES)
    throw fail("invalid_capture");
  Json facts = Json::object();
  facts["image_sha256"] = frame.digest;
  std::optional<std::string> description;
  {
    std::lock_guard lock(mutex_);
    // Looked up even when `describe` is false. A preflight of an unchanged screen then carries the
    // same description as the look before it and does not differ just by lacking one.
    if (const std::string* known = descriptions_.find(frame.digest)) description = *known;
  }
  if (describe && describe_ && !description) {
    const std::string said = describe_(frame, cancel);
    // Checked before the reply is stored, so an answer that arrives after cancellation does not
    // enter the cache.
    check(cancel);
    if (!usable_text(Json(said), SCREEN_DESCRIPTION_LIMIT)) throw fail("invalid_screen_description");
    std::lock_guard lock(mutex_);
    descriptions_.put(frame.digest, said);
    description = said;
  }
  if (description) facts["screen_description"] = *description;
  Observation look(fresh_id(), generation_, target.window(), captured_at, frame.bounds.to_json(), frame.dpi, facts);
  {
    std::lock_guard lock(mutex_);
    // perform, the planner and verify find the pixels again through this id; once newer looks push
    // the frame out, they treat it as gone.
    frames_.put(look.id(), frame);
  }
  // Catches a cancellation that came while the frame was being stored; look then empties the
  // stores again.
  check(cancel);
  return look;
}

// Wraps look_once so that a cancelled look leaves no frames, descriptions or assessments behind.
// Other errors pass through and leave the stores as they are.
Observation VisualAdapter::look(const Target& target, const CancelTokenPtr& cancel, bool describe) {
  try {
    return look_once(target, cancel, describe);
  } catch (const Cancelled&) {
    clear_observations();
    throw;
  }
}

Observation VisualAdapter::observe(const Target& target, const CancelTokenPtr& cancel) {
  return look(target, cancel, true);
}

// Only the target of `before` is used; comparing the two states is left to the caller, as perform
// does.
Observation VisualAdapter::preflight(const Observation& before, const CancelTokenPtr& cancel) {
  return look(before.target(), cancel, false);
}

// Captures again, compares with the observed state, remembers the frame as the "before" picture,
// then sends the input through the function for that tool. Coordinates are resolved against the
// fresh bounds.
void VisualAdapter::perform(const Action& action, const Observation& observed, const CancelTokenPtr& cancel) {
  const Observation fresh = preflight(observed, cancel);
  // The frame is read back from the store and can be missing if a session clear emptied it since
  // the capture; that counts as a change and stops the input.
  const std::optional<Frame> now = frame(fresh.id());
  if (!fresh.same_state(observed) || !now) throw BeforeInputChanged(QStringLiteral("pixels_or_geometry_changed"));
  {
    std::lock_guard lock(mutex_);
    // Saved before the input goes out, as the pixels from before it cannot be captured afterwards.
    before_ = *now;
  }
  const std::string& tool = action.tool();
  const Frozen& args = action.args();
  if (tool == "screen.type_text" || tool == "screen.press_key") {
    if (!keyboard_) throw NoInputSent(QStringLiteral("keyboard_unavailable"));
    const Json& value = args.at(tool == "screen.type_text" ? "text" : "chord");
    if (!value.is_string()) throw NoInputSent(QStringLiteral("argument_type"));
    // It also has to run before the new clean-up is stored below, which would otherwise overwrite
    // the pending one and lose it.
    run_input_cleanup();  // a clean-up an earlier input left behind goes first
    std::function<void()> cleanup = keyboard_(tool, fresh.target(), now->bounds, value.get<std::string>(), cancel);
    if (cleanup) {
      std::lock_guard lock(mutex_);
      // Kept until verify succeeds, finish_input or clear_observations is called, or the next
      // keyboard input begins.
      input_cleanup_ = std::move(cleanup);
    }
    return;
  }
  const input::Point start = point(now->bounds, args.at("x"), args.at("y"));
  if (tool == "screen.scroll") {
    if (!scroll_) throw NoInputSent(QStringLiteral("scroll_unavailable"));
    scroll_(fresh.target(), now->bounds, start, args.at("delta"), cancel);
    return;
  }
  if (tool != "screen.click" && tool != "screen.drag") throw NoInputSent(QStringLiteral("unknown_tool"));
  // A click passes its start as its end too, so one pointer function serves both tools.
  const input::Point end = tool == "screen.drag" ? point(now->bounds, args.at("end_x"), args.at("end_y")) : start;
  check(cancel);
  inputs_(tool, fresh.target(), now->bounds, start, end, cancel);
}

// Looks at the window after an input and, if the pixels changed, has the change assessed against
// what the action expected. The verdict is stored for verify, and the summary becomes the
// description of the returned observation. Without an assess function this is a plain described
// look, and verify falls back to its verifier.
Observation VisualAdapter::observe_result(const Action& action, const Observation& before,
                                          const CancelTokenPtr& cancel) {
  if (!assess_) return observe(before.target(), cancel);
  try {
    // No description is asked for here, because the assessment's summary will serve as one and
    // saves a hosted call.
    const Observation seen = look(before.target(), cancel, false);
    const std::optional<Frame> after = frame(seen.id());
    std::optional<Frame> prior;
    {
      std::lock_guard lock(mutex_);
      prior = before_;
    }
    // Returns without storing an assessment. verify then answers false, since its fallback also
    // needs the two digests to differ.
    if (!prior || !after || prior->digest == after->digest) return seen;  // nothing has changed yet
    const std::string expected = expected_of(action);
    const Frozen reply = assess_(expected, *prior, *after, cancel);
    check(cancel);
    const Json& r = reply.json();
    // Exactly two fields of the right kind are accepted; an extra field fails just as a missing
    // one does.
    if (!r.is_object() || r.size() != 2 || !r.contains("summary") || !r.contains("verified") ||
        !r["verified"].is_boolean() || !usable_text(r["summary"], SCREEN_DESCRIPTION_LIMIT))
      throw fail("invalid_visual_assessment");
    const std::string summary = r["summary"].get<std::string>();
    const bool verified = r["verified"].get<bool>();
    {
      std::lock_guard lock(mutex_);
      // Stored by digest, so the next look at these same pixels reuses the summary, and its facts
      // match those returned below.
      descriptions_.put(after->digest, summary);
      assessments_.put(seen.id(), Assessment{action.id(), expected, prior->digest, after->digest, verified});
    }
    Json facts = plain(seen.facts());
    facts["screen_description"] = summary;
    // Rebuilt with the same id and capture time, because the frame and the assessment are both
    // filed under that id.
    return Observation(seen.id(), seen.generation(), seen.target(), seen.captured_at(), seen.bounds().to_json(),
                       seen.dpi(), facts);
  } catch (const Cancelled&) {
    clear_observations();
    throw;
  }
}

// Prefers the stored assessment and asks the verifier only if there is none for this observation.
// The records are copied under the lock, so a clear from another thread cannot pull them away
// during the hosted call.
bool VisualAdapter::verify(const Action& action, const Observation& /*before*/, const Observation& after) {
  const std::string expected = expected_of(action);
  std::optional<Assessment> assessment;
  std::optional<Frame> shown, prior;
  {
    std::lock_guard lock(mutex_);
    if (const Assessment* a = assessments_.find(after.id())) assessment = *a;
    if (const Frame* f = frames_.find(after.id())) shown = *f;
    prior = before_;
  }
  bool verified = false;
  if (assessment && shown && prior) {
    // The verdict counts only for the action, expectation and pair of pictures it was given for. A
    // mismatch answers false and does not fall through to the verifier.
    verified = assessment->action_id == action.id() && assessment->expected == expected &&
               assessment->before == prior->digest && assessment->after == shown->digest && assessment->verified;
  } else if (verifier_ && prior && shown && prior->digest != shown->digest) {
    verified = verifier_(expected, *prior, *shown) == true;
  }
  if (verified) run_input_cleanup();  // the clipboard comes back as soon as the effect is seen
  return verified;
}

// Hands out evidence only for a click that was assessed and found not to have had its expected
// effect, with target, generation, bounds and DPI unchanged. Every other case answers nullopt.
std::optional<Json> VisualAdapter::recovery_evidence(const Action& action, const Observation& before,
                                                     const Observation& after) {
  if (action.tool() != "screen.click") return std::nullopt;
  if (!(before.target() == after.target()) || before.generation() != after.generation() ||
      !(before.bounds() == after.bounds()) || before.dpi() != after.dpi() || after.facts().contains("handoff"))
    return std::nullopt;
  const Json& was = before.facts().at("image_sha256");
  const Json& now = after.facts().at("image_sha256");
  const Json& summary = after.facts().at("screen_description");
  if (!was.is_string() || !now.is_string() || was == now || !summary.is_string()) return std::nullopt;
  const std::string expected = expected_of(action);
  {
    std::lock_guard lock(mutex_);
    const Assessment* a = assessments_.find(after.id());
    // The assessment must match both digests of the observations passed in, and a verified one is
    // refused because there is nothing to recover from.
    if (!a || a->action_id != action.id() || a->expected != expected || a->before != was.get<std::string>() ||
        a->after != now.get<std::string>() || a->verified)
      return std::nullopt;
  }
  return Json{{"expected_change", expected}, {"observed_after", summary}, {"before_image", was}, {"after_image", now}};
}

void VisualAdapter::run_input_cleanup() {
  std::function<void()> cleanup;
  {
    std::lock_guard lock(mutex_);
    // Moved out under the lock so that two threads cannot both run it. The explicit null is needed
    // because a moved-from std::function is left in an unspecified state.
    cleanup = std::move(input_cleanup_);
    input_cleanup_ = nullptr;
  }
  if (!cleanup) return;
  try {
    cleanup();
  } catch (...) {
    // A failing clean-up is logged and goes no further, so verify can still return its result and
    // clear_observations still empties the stores.
    log_failure(QStringLiteral("visual_input_cleanup"), std::current_exception());
  }
}

void VisualAdapter::finish_input() { run_input_cleanup(); }

// The clean-up runs before the lock is taken, since it locks the same non-recursive mutex itself.
void VisualAdapter::clear_observations() {
  run_input_cleanup();
  std::lock_guard lock(mutex_);
  frames_.entries.clear();
  descriptions_.entries.clear();
  assessments_.entries.clear();
  before_.reset();
}

// Returns a copy, which stays valid after the entry is dropped. QByteArray shares its data, so the
// PNG bytes are not duplicated.
std::optional<Frame> VisualAdapter::frame(const std::string& observation_id) const {
  std::lock_guard lock(mutex_);
  const Frame* kept = frames_.find(observation_id);
  return kept ? std::optional<Frame>(*kept) : std::nullopt;
}

// ---------------------------------------------------------------- hosted function

HostedVision::HostedVision(BackendClient backend, CancelTokenPtr cancel)
    : backend_(std::move(backend)), cancel_(std::move(cancel)) {}

// The shared path of the four hosted operations: checks the images, builds the body, posts it and
// freezes the reply. Judging the shape of the reply is left to the callers.
Frozen HostedVision::request(const std::string& operation, const Json& payload, const std::vector<const Frame*>& images,
                             const CancelTokenPtr& cancel) const {
  check(cancel);
  if (images.empty() || images.size() > 2) throw fail("vision_image_limit");
  for (const Frame* frame : images)
    if (frame == nullptr || frame->png.isEmpty() || frame->png.size() > MAX_IMAGE_BYTES) throw fail("vision_image_limit");
  // The payload keeps the bounds every hosted body keeps; the images come after it, outside them.
  const Frozen fields = freeze(payload.is_null() ? Json::object() : payload);
  Json body = Json::object();
  // The payload's fields go in first, so "operation" and "images" set below win over payload
  // fields of the same name.
  for (auto it = fields->begin(); it != fields->end(); ++it) body[it.key()] = it.value();
  body["operation"] = operation;
  Json encoded = Json::array();
  // Base64 adds a third: a PNG at the limit of 4,194,304 bytes becomes 5,592,408 characters.
  for (const Frame* frame : images) encoded.push_back(frame->png.toBase64().toStdString());
  body["images"] = std::move(encoded);
  // Frozen from its text, as every hosted reply: numbers are judged as they were written.
  const std::string reply = backend_->post_text(QStringLiteral("assistant-vision"), body);
  // The post itself takes no token, so a cancellation during it is noticed only here, and the
  // reply is then discarded.
  check(cancel);
  return freeze_text(reply);
}

std::string HostedVision::describe(const Frame& frame, const CancelTokenPtr& cancel) const {
  const Frozen reply = request("describe", Json::object(), {&frame}, cancel);
  const Json& r = reply.json();
  if (!r.is_object() || r.size() != 1 || !r.contains("summary") || !usable_text(r["summary"], SCREEN_DESCRIPTION_LIMIT))
    throw fail("invalid_screen_description");
  return r["summary"].get<std::string>();
}

Frozen HostedVision::propose(const Json& payload, const Frame& frame, const CancelTokenPtr& cancel) const {
  return request("propose", payload, {&frame}, cancel);
}

Frozen HostedVision::assess(const std::string& expected, const Frame& before, const Frame& after,
                            const CancelTokenPtr& cancel) const {
  // Pictures with different bounds or DPI would show a change the action did not cause, so they
  // are refused before anything is sent.
  if (!same_geometry(before, after)) throw fail("visual_assessment_binding");
  // The order of the images carries meaning: the earlier frame goes first.
  return request("assess", Json{{"expected_change", expected}}, {&before, &after}, cancel);
}

// Used when an observation has no stored assessment. The adapter's verifier signature has no
// token, hence the one given at construction.
bool HostedVision::verify(const std::string& expected, const Frame& before, const Frame& after) const {
  if (!same_geometry(before, after)) return false;
  const Frozen reply = request("verify", Json{{"expected_change", expected}}, {&before, &after}, cancel_);
  const Json& r = reply.json();
  if (!r.is_object() || r.size() != 1 || !r.contains("verified") || !r["verified"].is_boolean())
    throw fail("invalid_visual_review");
  return r["verified"].get<bool>();
}

// ---------------------------------------------------------------- planner

VisualPlanner::VisualPlanner(std::shared_ptr<VisualAdapter> adapter, std::shared_ptr<ToolRegistry> registry,
                             Propose infer)
    : adapter_(std::move(adapter)), registry_(std::move(registry)), infer_(std::move(infer)) {}

// Fetches the stored frame of the look and lets a candidate planner propose on it. The checks tie
// window, bounds, DPI and digest of the frame to the observation, so proposals cannot rest on
// other pixels.
Options VisualPlanner::candidates(const std::string& request, const Observation& look, const std::vector<Json>& history,
                                  const CancelTokenPtr& token) {
  check(token);
  const std::optional<Frame> frame = adapter_->frame(look.id());
  const Json& digest = look.facts().at("image_sha256");
  if (!frame || !(frame->target.window() == look.target().window()) || !(frame->bounds == look.bounds()) ||
      frame->dpi != look.dpi() || !digest.is_string() || digest.get<std::string>() != frame->digest)
    throw fail("visual_frame_unavailable");
  // The model proposes on exactly the frame the resulting actions are bound to.
  CandidatePlanner planner(registry_, adapter_->tool_names(),
                           [bound = *frame, infer = infer_](const Json& body, const CancelTokenPtr& t) {
                             // The lambda owns a copy of the frame, so inference keeps its picture
                             // even if the adapter is cleared meanwhile. The token is checked on
                             // both sides of the call.
                             check(t);
                             Frozen reply = infer(body, bound, t);
                             check(t);
                             return reply;
                           });
  return planner.candidates(request, look, history, token);
}

// ---------------------------------------------------------------- factory

HostedVisualFactory::HostedVisualFactory(BackendClient backend, VisualAdapter::Capture capture,
                                         input::VisibleGeometry geometry, VisualKeyboard keyboard)
    : backend_(std::move(backend)),
      capture_(std::move(capture)),
      geometry_(std::move(geometry)),
      keyboard_(std::move(keyboard)) {}

// Wires everything for one window: hosted client, adapter, registry, executor and planner. The
// adapter is also kept by window so that frame() can find it later.
Surface HostedVisualFactory::operator()(const Target& target, const SessionPtr& session) {
  const std::int64_t generation = session->generation();
  const Target window = target.window();
  // Shared because the adapter's and the planner's callbacks each hold it. Its own token belongs
  // to the current generation and is the one verify uses.
  auto vision = std::make_shared<HostedVision>(backend_, session->token(generation));
  const input::VisibleGeometry geometry = geometry_;
  VisualKeyboard keyboard = keyboard_;
  if (!keyboard) {
    keyboard = [geometry](const std::string& tool, const Target& t, const Bounds& bounds, const std::string& value,
                          const CancelTokenPtr& cancel) -> std::function<void()> {
      input::screen_keyboard(tool, t, bounds, value, cancel, geometry);
      // An empty clean-up tells perform that there is nothing to undo after this way of typing.
      return {};
    };
  }
  auto adapter = std::make_shared<VisualAdapter>(
      capture_,
      [geometry](const std::string& tool, const Target& t, const Bounds& bounds, input::Point start, input::Point end,
                 const CancelTokenPtr& cancel) { input::mouse_action(tool, t, bounds, start, end, cancel, geometry); },
      generation,
      [vision](const std::string& expected, const Frame& before, const Frame& after) {
        return vision->verify(expected, before, after);
      },
      [vision](const Frame& frame, const CancelTokenPtr& cancel) { return vision->describe(frame, cancel); },
      std::move(keyboard),
      [geometry](const Target& t, const Bounds& bounds, input::Point position, const Json& delta,
                 const CancelTokenPtr& cancel) { input::scroll_action(t, bounds, position, delta, cancel, geometry); },
      [vision](const std::string& expected, const Frame& before, const Frame& after, const CancelTokenPtr& cancel) {
        return vision->assess(expected, before, after, cancel);
      },
      session->clock());

  std::shared_ptr<VisualAdapter> replaced;
  {
    std::lock_guard lock(kept_->mutex);
    std::shared_ptr<VisualAdapter>& slot = kept_->adapters[window];
    // The old adapter is only swapped out under the lock; clearing it may run a pending clean-up,
    // so that waits until the lock is released.
    replaced = std::move(slot);
    slot = adapter;
  }
  if (replaced) replaced->clear_observations();
  // Held weakly: the session keeps its clean-ups for its whole life.
  session->on_clear([kept = std::weak_ptr<Kept>(kept_), mine = std::weak_ptr<VisualAdapter>(adapter), window] {
    const std::shared_ptr<VisualAdapter> adapter = mine.lock();
    if (!adapter) return;
    if (const std::shared_ptr<Kept> k = kept.lock()) {
      std::lock_guard lock(k->mutex);
      const auto it = k->adapters.find(window);
      // The entry is erased only if it still holds this adapter. If a newer surface has taken the
      // window, the older one's clean-up must not remove its successor.
      if (it != k->adapters.end() && it->second == adapter) k->adapters.erase(it);
    }
    // Outside the block above, so the map's lock is not held while the adapter runs its clean-up.
    adapter->clear_observations();
  });

  auto registry = std::make_shared<ToolRegistry>();
  // Has to come after the adapter is built with its keyboard and scroll functions, since these
  // decide which tools exist.
  adapter->register_tools(*registry, adapter);
  auto executor = std::make_shared<Executor>(session, registry, std::make_shared<ObservationStore>(),
                                             std::make_shared<Policy>());
  // Typing and scrolling run without review; clicks, drags and key presses always go to the owner.
  executor->policy()->grant(generation, window, {"edit", "navigate"});
  auto planner = std::make_shared<VisualPlanner>(
      adapter, registry, [vision](const Json& payload, const Frame& frame, const CancelTokenPtr& cancel) {
        return vision->propose(payload, frame, cancel);
      });
  return Surface{window, adapter, executor, planner};
}

// Finds the adapter by window, then the frame by observation id. The map's lock covers only the
// copy of the pointer, and that copy keeps the adapter alive if it is replaced meanwhile.
std::optional<Frame> HostedVisualFactory::frame(const Observation& observation) const {
  std::shared_ptr<VisualAdapter> adapter;
  {
    std::lock_guard lock(kept_->mutex);
    const auto it = kept_->adapters.find(observation.target().window());
    if (it != kept_->adapters.end()) adapter = it->second;
  }
  // An adapter built for another generation is not asked, so an observation from before a session
  // change gives no picture.
  if (!adapter || adapter->generation() != observation.generation()) return std::nullopt;
  return adapter->frame(observation.id());
}

// The returned function shares ownership of the factory, so surfaces it builds and later frame()
// calls use the same map of adapters.
std::function<Surface(const Target&, const SessionPtr&)> visual_factory(std::shared_ptr<HostedVisualFactory> factory) {
  return [factory = std::move(factory)](const Target& target, const SessionPtr& session) {
    return (*factory)(target, session);
  };
}

}  // namespace vesk::assistant
