// Working from a window's pixels on the simulated desktop: the capture service reads the scene's
// window through the monitor grab, the hosted "assistant-vision" function is played by the HTTPS
// test server, and every click goes through the real executor and the screen input guards.
#include "assistant/accessibility.h"
#include "assistant/runtime.h"
#include "assistant/ui/capture.h"
#include "assistant/ui/review.h"
#include "assistant/vision.h"
#include "hosted_script.h"

#include "platform/accessibility.h"
#include "platform/sim/compositor.h"
#include "platform/sim/desktop.h"
#include "platform/sim/input_effects.h"
#include "platform/sim/monitor_painter.h"
#include "platform/sim/session.h"
#include "support/screen_set.h"
#include "support/sim_screens.h"

#include <QDir>
#include <QImage>
#include <QScreen>
#include <QUuid>

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>

namespace vesk::assistant {
namespace {

using testing::HostedScript;

// A clock whose waits pass at once, each by at least `step` seconds (so the executor's read-back
// window of 1.5 s ends after a few looks).
class SteppingClock : public Clock {
 public:
  // With the default step of 0 a wait moves the time by exactly what was asked. The fixture uses
  // 0.75, so even a very short wait moves it by 0.75 s and two waits use up the 1.5 s window.
  explicit SteppingClock(double step = 0.0) : step_(step) {}
  double monotonic() const override { return now_; }
  double wall() const override { return 1.7e9 + now_; }
  // Sleeping is const in the interface, so the time it moves is mutable. Nothing blocks: the call
  // returns at once with the clock ahead.
  void sleep(double seconds) const override { now_ += std::max(seconds, step_); }

 private:
  double step_;
  mutable double now_ = 100.0;
};

// "assistant-vision" beside the "assistant" function on the same server: replies by operation, in
// order (a standing reply once the queue is empty), and every body kept.
class VisionScript {
 public:
  // Registers the handler on the server passed in. The handler keeps a pointer to this object and
  // runs on the server's thread, so everything it shares with the test goes through the mutex.
  explicit VisionScript(test::HttpsServer& server) {
    server.route("POST", "/functions/v1/assistant-vision", [this](test::Exchange& exchange) {
      // Parsing without exceptions turns a broken body into a value that is not an object. Its
      // operation is then the empty string, and the body is still kept for the test to see.
      const Json body = Json::parse(exchange.request().body, nullptr, false);
      const std::string operation = body.is_object() ? body.value("operation", "") : "";
      // The reply when nothing was scripted. An unplanned call gets a server error, so it shows up
      // as a failure in the test instead of passing unnoticed.
      std::pair<int, std::string> reply{500, "{}"};
      // Called before the lock is taken, so the callback may use count() or bodies() without
      // waiting on a mutex its own thread already holds.
      if (on_request) on_request(operation);
      {
        std::lock_guard lock(mutex_);
        bodies_.push_back(body);
        auto& queue = replies_[operation];
        // Queued replies go first, and the standing one is used when none is left. A test can
        // therefore set a default with always() and still script single replies in front of it.
        if (!queue.empty()) {
          reply = queue.front();
          queue.pop_front();
        } else if (standing_.count(operation)) {
          reply = standing_[operation];
        }
      }
      exchange.respond(reply.first, reply.second);
    });
  }
  void answer(const std::string& operation, const Json& reply, int status = 200) {
    std::lock_guard lock(mutex_);
    replies_[operation].emplace_back(status, reply.dump());
  }
  // Sets the reply, with status 200, for when the queue of this operation is empty. A second call
  // replaces the first, and replies already queued are not removed.
  void always(const std::string& operation, const Json& reply) {
    std::lock_guard lock(mutex_);
    standing_[operation] = {200, reply.dump()};
  }
  // Returns a copy made under the lock, so a test can read it while the server's thread adds more.
  std::vector<Json> bodies() const {
    std::lock_guard lock(mutex_);
    return bodies_;
  }
  std::vector<std::string> operations() const {
    std::vector<std::string> out;
    // Reads a member of each kept body, so it expects every body received so far to be a JSON
    // object.
    for (const Json& b : bodies()) out.push_back(b.value("operation", ""));
    return out;
  }
  // Runs on the server's thread as each request arrives; set before the first request.
  std::function<void(const std::string& operation)> on_request;

  std::size_t count(const std::string& operation) const {
    const auto ops = operations();
    return static_cast<std::size_t>(std::count(ops.begin(), ops.end(), operation));
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::deque<std::pair<int, std::string>>> replies_;
  std::map<std::string, std::pair<int, std::string>> standing_;
  std::vector<Json> bodies_;
};

// Gives the keys in the order they stand in the document, which lets the tests check the order of
// a request body and not only its fields.
std::vector<std::string> keys_of(const Json& object) {
  std::vector<std::string> keys;
  for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
  return keys;
}

// Turns one uploaded picture back into PNG bytes, so it can be compared byte for byte with a frame
// the adapter kept.
QByteArray image_of(const Json& body, std::size_t index) {
  return QByteArray::fromBase64(QByteArray::fromStdString(body["images"][index].get<std::string>()));
}

// Reduces a call to one string for the tables below: the failure's code, "cancelled", or the empty
// string when nothing was thrown. Other exceptions pass through and fail the test.
std::string code_of(const std::function<void()>& call) {
  try {
    call();
  } catch (const AssistantError& failure) {
    return failure.code().toStdString();
  } catch (const Cancelled&) {
    return "cancelled";
  }
  return "";
}

TEST(VisionPoint, RelativeCoordinatesReachTheFirstAndLastPixelWithHalvesToEven) {
  struct Row {
    Bounds bounds;
    Json x, y;
    int px, py;
  };
  // A coordinate is multiplied by the size minus one, so 1 reaches the last pixel and not the one
  // past it. In the second row a width of 200 gives 100 + 199 = 299. In the last row 0.25 of 1919
  // is 479.75, rounded to 480, and -1920 + 480 is -1440.
  const Row rows[] = {
      {{100, 200, 300, 400}, 0, 1, 100, 399},
      {{100, 200, 300, 400}, 1.0, 0.0, 299, 200},
      {{0, 0, 4, 6}, 0.5, 0.5, 2, 2},  // 1.5 and 2.5 both go to the even 2
      {{-1920, 0, 0, 1080}, 0.25, 0.75, -1440, 809},
  };
  for (const Row& r : rows) {
    const input::Point p = point(r.bounds, r.x, r.y);
    EXPECT_EQ(p.x, r.px) << r.x.dump();
    EXPECT_EQ(p.y, r.py) << r.y.dump();
  }
  const Bounds b{0, 0, 10, 10};
  EXPECT_EQ(code_of([&] { point(b, 1.0001, 0); }), "argument_range");
  EXPECT_EQ(code_of([&] { point(b, 0, -0.5); }), "argument_range");
  // Text, booleans and null are refused for their type and not converted, even when they read like
  // a number in range.
  EXPECT_EQ(code_of([&] { point(b, "0.5", 0); }), "argument_type");
  EXPECT_EQ(code_of([&] { point(b, true, 0); }), "argument_type");
  EXPECT_EQ(code_of([&] { point(b, nullptr, 0); }), "argument_type");
}

// A canvas window of process 700 with a Send button, in front on the first monitor. A click can be
// scripted to change what the window shows.
struct VisionDesk : ::testing::Test {
  std::shared_ptr<sim::Desktop> desk = sim::Desktop::create();
  sim::Session simulated;
  std::shared_ptr<sim::SimCompositor> compositor;
  std::shared_ptr<sim::InputEffects> effects;
  os::Hwnd window = 0;
  sim::NodePtr button;
  std::unique_ptr<CaptureService> service;
  HostedScript hosted;
  // Plugs into the server that hosted owns, so hosted has to be declared before it.
  VisionScript vision{hosted.server};
  // Shared with the session below, so the executor's waits during read-back pass at once.
  std::shared_ptr<SteppingClock> clock = std::make_shared<SteppingClock>(0.75);
  SessionPtr tasks = std::make_shared<Session>(clock);
  std::int64_t generation = 0;
  // What a click's release does to the window, if anything.
  std::shared_ptr<std::function<void()>> click_effect = std::make_shared<std::function<void()>>();
  // What pressing V (the paste's Ctrl+V) does to the window, if anything.
  std::shared_ptr<std::function<void()>> paste_effect = std::make_shared<std::function<void()>>();
  // Runs once, right after the capture numbered `hook_at` (counting from 1).
  int captures = 0;
  // Zero means no hook, since the first capture is already number 1.
  int hook_at = 0;
  std::function<void()> hook;
  std::shared_ptr<HostedVisualFactory> factory;

  void SetUp() override {
    platform::accessibility::retire_probe(2.0);
    simulated = sim::install_session(desk);
    compositor = sim::install_compositor(desk);
    test::sync_monitors(*desk, test::standard_screens());
    // Absolute pointer positions span the virtual screen: every monitor together.
    os::Rect all = test::standard_screens().front().physical();
    // Starts from the first monitor and grows by each one's edges. A monitor to the left of or
    // above the others gives a negative origin, which the metrics below have to carry as well.
    for (const test::ScreenSpec& screen : test::standard_screens()) {
      const os::Rect r = screen.physical();
      all = {std::min(all.left, r.left), std::min(all.top, r.top), std::max(all.right, r.right), std::max(all.bottom, r.bottom)};
    }
    desk->set_metric(input::SM_XVIRTUALSCREEN, all.left);
    desk->set_metric(input::SM_YVIRTUALSCREEN, all.top);
    desk->set_metric(input::SM_CXVIRTUALSCREEN, all.right - all.left);
    desk->set_metric(input::SM_CYVIRTUALSCREEN, all.bottom - all.top);
    effects = sim::InputEffects::attach(desk);
    desk->add_process({700, u"C:\\Apps\\Canvas.exe"});
    sim::WindowSpec w;
    w.process_id = 700;
    w.thread_id = 7001;
    w.title = u"Canvas";
    w.rect = {100, 100, 900, 700};
    w.dpi = 96;
    window = desk->add_window(w);
    desk->set_foreground(window);
    sim::ElementSpec b;
    b.control_type = os::UIA_ButtonControlTypeId;
    b.name = u"Send";
    b.rect = {140, 160, 300, 200};
    b.control.invoke = true;
    button = desk->add_element(desk->window_element(window), b);
    // These lists are set through free functions and not through this fixture, so they are emptied
    // here in case something was put in them earlier.
    set_transparent_overlays({});
    set_capture_overlays({});
    // The listener holds the two effect pointers and not the functions inside them, so a test can
    // set or change an effect after SetUp. It does not hold the desktop either, because the
    // desktop keeps the listener and the two would then keep each other alive.
    desk->on_send_input([effect = click_effect, paste = paste_effect](const std::vector<os::Input>& inputs) {
      for (const os::Input& in : inputs) {
        // Acts on the release, so a press alone changes nothing; a drag also ends with a release
        // and sets it off. The last condition skips an effect that is empty, which calling would
        // throw on.
        if (in.type == os::INPUT_MOUSE && (in.u.mi.dwFlags & input::MOUSEEVENTF_LEFTUP) != 0 && *effect) (*effect)();
        if (in.type == os::INPUT_KEYBOARD && in.u.ki.wVk == 'V' && (in.u.ki.dwFlags & input::KEYEVENTF_KEYUP) == 0 &&
            *paste)
          (*paste)();
      }
    });
    // The picture comes from painting the simulated monitor, so a change of title or position on
    // the desktop shows up as changed pixels in the next capture.
    service = std::make_unique<CaptureService>(
        [d = desk](QScreen* screen) { return sim::paint_monitor(*d, test::device_name(screen->name())); });
    factory = std::make_shared<HostedVisualFactory>(hosted.client, capture(), visible_bounds());
    generation = tasks->start("send it");
  }
  void TearDown() override {
    // Cancels the session first, which also makes the factory and its adapters drop their frames.
    // The gates are released and the probe retired after that.
    tasks->cancel();
    desk->release_gates();
    platform::accessibility::retire_probe(2.0);
  }

  // Wraps the capture service to count captures and to change the desktop at a chosen moment. It
  // reads the service when called, not when built.
  VisualAdapter::Capture capture() {
    return [this](const Target& target, const CancelTokenPtr& cancel) {
      Frame frame = (*service)(target, cancel);
      // The frame has already been taken when the hook runs. The caller gets the old pixels while
      // the window has changed, which is how a test places a change between the last look and the
      // input.
      if (++captures == hook_at && hook) hook();
      return frame;
    };
  }
  Target target() const { return WindowsAccessibility::identity(window); }
  void send_changes_title() {
    // Held weakly: the desktop keeps the listener that runs it.
    *click_effect = [d = std::weak_ptr<sim::Desktop>(desk), w = window] {
      if (auto desktop = d.lock()) desktop->set_title(w, u"Canvas - sent");
    };
  }
  std::shared_ptr<VisualAdapter> adapter_of(const Surface& s) { return std::dynamic_pointer_cast<VisualAdapter>(s.observer); }
  // Keeps the presses of the left button and leaves out moves and releases, so one click counts as
  // one entry.
  std::vector<sim::PointerEvent> presses() const {
    std::vector<sim::PointerEvent> out;
    for (const auto& e : effects->pointer_events())
      if (e.kind == sim::PointerEvent::Kind::LeftDown) out.push_back(e);
    return out;
  }
  // The button's middle (220, 180) relative to the visible bounds (101, 101, 899, 699).
  static constexpr double SEND_X = (220.0 - 101.0) / 797.0;
  // The inverse of the mapping in point(): the visible height is 598, so 79 / 597 of 597 is 79,
  // and 101 + 79 gives 180. SEND_X works the same way with 119 / 797 and gives 220.
  static constexpr double SEND_Y = (180.0 - 101.0) / 597.0;
  // Each call makes an action with a new id, tied to the given look and the current generation. An
  // approval for one click therefore does not cover another built from the same look.
  Action click(const Observation& look, const char* expected = "The Send button turns into Sent") const {
    return Action(QUuid::createUuid().toString(QUuid::Id128).toStdString(), "screen.click",
                  Json{{"x", SEND_X}, {"y", SEND_Y}}, look.id(), generation, Json{{"description", expected}});
  }
  // Ends at the middle of the visible bounds. Half of 797 is 398.5 and half of 597 is 298.5; both
  // halves go to the even number, so the end point is (499, 399).
  Action drag(const Observation& look) const {
    return Action(QUuid::createUuid().toString(QUuid::Id128).toStdString(), "screen.drag",
                  Json{{"x", SEND_X}, {"y", SEND_Y}, {"end_x", 0.5}, {"end_y", 0.5}}, look.id(), generation,
                  Json{{"description", "The button moves to the middle"}});
  }
  // The look stored and the action approved, as the task loop does after the owner's review.
  void ready(const Surface& s, const Action& action, const Observation& look) {
    s.executor->observations()->put(look);
    // The approval names the action, the look and the effect worked out from the registered tool,
    // so it does not carry over to a different action.
    s.executor->policy()->approve(action, look, action_effect(s.executor->registry()->get(action.tool()), action));
  }
  // Looks up the token for the generation as it is now. A test that starts a second request has to
  // store the new number in the field first.
  CancelTokenPtr token() { return tasks->token(generation); }
};

TEST_F(VisionDesk, AScreenIsDescribedOnceAndAPreflightNeverDescribes) {
  vision.answer("describe", {{"summary", "A canvas window with a Send button."}});
  vision.answer("describe", {{"summary", "The canvas says it was sent."}});
  const Surface s = (*factory)(target(), tasks);
  const auto adapter = adapter_of(s);
  ASSERT_TRUE(adapter);
  EXPECT_EQ(adapter->tool_names(), (std::vector<std::string>{"screen.click", "screen.drag", "screen.type_text",
                                                             "screen.press_key", "screen.scroll"}));
  EXPECT_EQ(s.executor->registry()->names(), adapter->tool_names());

  // Two looks at the same pixels share one description. They count as the same state but have
  // different ids, because an action is bound to one particular look.
  const Observation first = adapter->observe(target(), token());
  const Observation second = adapter->observe(target(), token());
  EXPECT_EQ(vision.operations(), std::vector<std::string>{"describe"});
  EXPECT_TRUE(second.same_state(first));
  EXPECT_NE(second.id(), first.id());
  EXPECT_EQ(first.facts().at("screen_description"), "A canvas window with a Send button.");
  EXPECT_EQ(first.bounds(), (Bounds{101, 101, 899, 699}));
  EXPECT_EQ(first.dpi(), 96);
  EXPECT_EQ(first.generation(), generation);

  // The body: the operation, then the frame as padded base64 of the very PNG behind the look.
  const Json body = vision.bodies()[0];
  EXPECT_EQ(keys_of(body), (std::vector<std::string>{"operation", "images"}));
  ASSERT_EQ(body["images"].size(), 1u);
  const std::optional<Frame> frame = factory->frame(first);
  ASSERT_TRUE(frame);
  EXPECT_EQ(image_of(body, 0), frame->png);
  EXPECT_EQ(body["images"][0].get<std::string>(), frame->png.toBase64().toStdString());
  EXPECT_EQ(first.facts().at("image_sha256"), frame->digest);
  // A SHA-256 digest is 32 bytes, so it takes 64 hexadecimal digits.
  EXPECT_EQ(frame->digest.size(), 64u);
  QImage decoded;
  ASSERT_TRUE(decoded.loadFromData(frame->png, "PNG"));
  // The picture covers the visible bounds and not the window rectangle: 899 - 101 = 798 wide and
  // 699 - 101 = 598 high.
  EXPECT_EQ(decoded.size(), QSize(798, 598));

  // An unchanged screen gives its earlier facts exactly, with no call.
  EXPECT_TRUE(adapter->preflight(first, token()).same_state(first));
  // A new screen: the preflight still asks nothing, the next look describes it once.
  desk->set_title(window, u"Canvas - sent");
  // The preflight reports the new picture's digest but leaves the description out, so a caller can
  // tell that the screen changed without a hosted call being spent on it.
  const Observation changed = adapter->preflight(first, token());
  EXPECT_NE(changed.facts().at("image_sha256"), first.facts().at("image_sha256"));
  EXPECT_FALSE(changed.facts().contains("screen_description"));
  EXPECT_EQ(vision.count("describe"), 1u);
  EXPECT_EQ(adapter->observe(target(), token()).facts().at("screen_description"), "The canvas says it was sent.");
  EXPECT_EQ(vision.count("describe"), 2u);
}

TEST_F(VisionDesk, MalformedOrOversizedExchangesFailWithTheirCodes) {
  const Surface s = (*factory)(target(), tasks);
  const auto adapter = adapter_of(s);
  struct Row {
    Json reply;
    const char* code;
  };
  // A summary has to be text with something other than white space in it, as the only field of an
  // object, and at most 6000 characters long. The last row sits exactly on that limit and is
  // accepted.
  const Row rows[] = {
      {{{"summary", " \n\t "}}, "invalid_screen_description"},
      {{{"summary", 7}}, "invalid_screen_description"},
      {{{"summary", "A canvas."}, {"confidence", 0.9}}, "invalid_screen_description"},
      {Json::array({"A canvas."}), "invalid_screen_description"},
      {{{"summary", std::string(6001, 'x')}}, "invalid_screen_description"},
      {{{"summary", std::string(6000, 'x')}}, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.reply.dump().substr(0, 60));
    vision.answer("describe", row.reply);
    EXPECT_EQ(code_of([&] { adapter->observe(target(), token()); }), row.code);
  }
  // Nothing refused was kept: every look above asked again.
  EXPECT_EQ(vision.count("describe"), 6u);
  vision.answer("describe", Json::object(), 429);
  // The last row above was accepted, so the old screen now has a description. Without a new title
  // this look would reuse it and not reach the 429 reply.
  desk->set_title(window, u"Canvas 2");
  EXPECT_THROW(adapter->observe(target(), token()), BackendError);

  // Images are checked before anything is uploaded.
  HostedVision client(hosted.client, token());
  // Taken before the oversized and mismatched frames. The count has to be the same afterwards,
  // which shows that all of these checks come before an upload.
  const std::size_t sent = vision.bodies().size();
  const Frame real = (*service)(target(), token());
  const Frame empty = make_frame(target(), real.bounds, 96, QByteArray());
  const Frame huge = make_frame(target(), real.bounds, 96, QByteArray(MAX_IMAGE_BYTES + 1, 'p'));
  EXPECT_EQ(code_of([&] { client.describe(empty, token()); }), "vision_image_limit");
  EXPECT_EQ(code_of([&] { client.propose(Json::object(), huge, token()); }), "vision_image_limit");
  EXPECT_EQ(code_of([&] { client.assess("x", real, huge, token()); }), "vision_image_limit");
  // Frames of another geometry are never judged together.
  Frame moved = real;
  moved.bounds.left += 1;
  Frame sharper = real;
  // Same bounds, different scale. The two calls report a mismatch in their own ways: assess throws
  // visual_assessment_binding, while verify returns false.
  sharper.dpi = 144;
  EXPECT_EQ(code_of([&] { client.assess("x", real, moved, token()); }), "visual_assessment_binding");
  EXPECT_FALSE(client.verify("x", real, sharper));
  EXPECT_EQ(vision.bodies().size(), sent);

  // "verify" takes exactly {"verified": boolean}.
  const Row reviews[] = {
      {{{"verified", "yes"}}, "invalid_visual_review"},
      {{{"verified", true}, {"why", "it changed"}}, "invalid_visual_review"},
      {Json::object(), "invalid_visual_review"},
  };
  for (const Row& row : reviews) {
    // Each row queues its own reply and each malformed one is refused, so the next row asks again.
    // Passing the same frame twice is enough here, since only the form of the reply is being
    // tested.
    vision.answer("verify", row.reply);
    EXPECT_EQ(code_of([&] { client.verify("x", real, real); }), row.code) << row.reply.dump();
  }
  vision.answer("verify", {{"verified", true}});
  EXPECT_TRUE(client.verify("The title changes", real, real));
  const Json body = vision.bodies().back();
  EXPECT_EQ(keys_of(body), (std::vector<std::string>{"expected_change", "operation", "images"}));
  EXPECT_EQ(body["expected_change"], "The title changes");
  EXPECT_EQ(body["images"].size(), 2u);

  // An assessment must be exactly {"summary", "verified"}.
  vision.always("describe", {{"summary", "A canvas."}});
  const Observation look = adapter->observe(target(), token());
  const Action action = click(look);
  send_changes_title();
  // Calls the adapter directly, so no approval is needed. The click changes the title, and that
  // matters for the rows below: an unchanged screen would not be sent for assessment at all.
  adapter->perform(action, look, token());
  // Both fields are required, with a non-empty text and a real boolean, and nothing else is
  // allowed. Refused assessments are not kept, so every row makes a new request until the last one
  // is accepted.
  const Row assessments[] = {
      {{{"summary", "Sent."}}, "invalid_visual_assessment"},
      {{{"summary", "Sent."}, {"verified", "true"}}, "invalid_visual_assessment"},
      {{{"summary", ""}, {"verified", true}}, "invalid_visual_assessment"},
      {{{"summary", "Sent."}, {"verified", true}, {"x", 1}}, "invalid_visual_assessment"},
      {{{"summary", "Sent."}, {"verified", true}}, ""},
  };
  for (const Row& row : assessments) {
    vision.answer("assess", row.reply);
    EXPECT_EQ(code_of([&] { adapter->observe_result(action, look, token()); }), row.code) << row.reply.dump();
  }
}

TEST_F(VisionDesk, ProposalsAreAskedOnTheObservedFrameAndCheckedBeforeTheyBecomeActions) {
  vision.always("describe", {{"summary", "A canvas window with a Send button."}});
  const Surface s = (*factory)(target(), tasks);
  const auto adapter = adapter_of(s);
  const Observation look = adapter->observe(target(), token());
  const auto candidate = [](const char* tool, Json args, Json expected = {{"description", "Sent"}}) {
    return Json{{"tool", tool}, {"args", std::move(args)}, {"expected", std::move(expected)}};
  };
  const auto one = [](Json row) { return Json{{"candidates", Json::array({std::move(row)})}}; };
  vision.answer("propose", {{"candidates", Json::array({candidate("screen.click", {{"x", SEND_X}, {"y", SEND_Y}}),
                                                        candidate("screen.scroll", {{"x", 0.5}, {"y", 0.5}, {"delta", -120}})})}});
  // Rows become actions bound to the look they were asked on, with ids "a0", "a1" by position. The
  // scroll row also shows that a negative delta is accepted.
  const Options options = s.candidates->candidates("send it", look, {}, token());
  ASSERT_EQ(options.size(), 2u);
  EXPECT_EQ(options[0].first, "a0");
  EXPECT_EQ(options[0].second.tool(), "screen.click");
  EXPECT_EQ(options[0].second.observation_id(), look.id());
  EXPECT_EQ(options[1].second.args().at("delta"), -120);
  // Choosing is a separate step for this planner, so a request on the screen surface uses
  // "propose" here and then "select" on the other hosted function, as the runtime test below
  // shows.
  EXPECT_FALSE(s.candidates->supports_combined_selection());
  const Json body = vision.bodies().back();
  EXPECT_EQ(keys_of(body), (std::vector<std::string>{"request", "observation", "current_target", "history", "tools",
                                                     "operation", "images"}));
  EXPECT_EQ(body["operation"], "propose");
  EXPECT_EQ(body["observation"]["image_sha256"], look.facts().at("image_sha256"));
  EXPECT_EQ(body["current_target"], target().to_json());
  EXPECT_EQ(keys_of(body["tools"]), adapter->tool_names());
  EXPECT_EQ(body["tools"]["screen.click"]["expected"]["description"]["max_length"], 1000);
  EXPECT_EQ(image_of(body, 0), factory->frame(look)->png);

  // One bad row refuses the whole reply: nothing outside the frame or the screen tools gets through.
  struct Row {
    Json reply;
    const char* code;
  };
  // Each row breaks one rule and has its own code, so a failure tells which check was reached. A
  // delta of 0 is in range but would scroll nothing, so it has its own code, and a reply that
  // already carries a choice is not a valid answer to "propose".
  const Row rows[] = {
      {one(candidate("screen.click", {{"x", 1.2}, {"y", 0.5}})), "argument_range"},
      {one(candidate("screen.click", {{"x", 0.5}, {"y", -0.01}})), "argument_range"},
      {one(candidate("screen.drag", {{"x", 0.5}, {"y", 0.5}, {"end_x", 2}, {"end_y", 0.5}})), "argument_range"},
      {one(candidate("screen.click", {{"x", "0.5"}, {"y", 0.5}})), "argument_type"},
      {one(candidate("screen.click", {{"x", 0.5}})), "argument_fields"},
      {one(candidate("screen.click", {{"x", 0.5}, {"y", 0.5}}, {{"description", std::string(1001, 'd')}})), "argument_size"},
      {one(candidate("screen.press_key", {{"chord", "Ctrl+Nothing"}})), "invalid_key_chord"},
      {one(candidate("screen.scroll", {{"x", 0.5}, {"y", 0.5}, {"delta", 0}})), "invalid_scroll_delta"},
      {one(candidate("screen.scroll", {{"x", 0.5}, {"y", 0.5}, {"delta", 1201}})), "argument_range"},
      {one(candidate("ui.invoke", {{"element", "x"}})), "unavailable_plan_tool"},
      {{{"candidates", Json::array()}, {"choice", "a0"}}, "invalid_plan"},
  };
  for (const Row& row : rows) {
    vision.answer("propose", row.reply);
    EXPECT_EQ(code_of([&] { s.candidates->candidates("send it", look, {}, token()); }), row.code) << row.reply.dump();
  }

  // Three newer looks drop the frame the look was made on: no proposal is asked for it.
  for (int i = 0; i < 3; ++i) adapter->observe(target(), token());
  EXPECT_FALSE(adapter->frame(look.id()));
  const std::size_t proposals = vision.count("propose");
  // Refused before a request is made. A proposal on some newer picture would be bound to a look it
  // was not made from.
  EXPECT_EQ(code_of([&] { s.candidates->candidates("send it", look, {}, token()); }), "visual_frame_unavailable");
  EXPECT_EQ(vision.count("propose"), proposals);
  EXPECT_EQ(vision.count("describe"), 1u);
}

TEST_F(VisionDesk, AReviewedClickIsSentOnTheObservedFrameAndAssessedAsVerified) {
  // One description and one assessment are scripted. Any further call would get a server error, so
  // the test also shows that no more are made.
  vision.answer("describe", {{"summary", "A canvas window with a Send button."}});
  vision.answer("assess", {{"summary", "The title now says the canvas was sent."}, {"verified", true}});
  send_changes_title();
  const Surface s = (*factory)(target(), tasks);
  const auto adapter = adapter_of(s);
  const Observation look = adapter->observe(target(), token());
  const Action action = click(look);

  // Clicks are never granted: without the owner's approval nothing goes in.
  s.executor->observations()->put(look);
  const Result refused = s.executor->execute(action, token());
  EXPECT_EQ(refused.status(), "blocked");
  EXPECT_EQ(refused.error_code(), std::string("policy_review"));
  EXPECT_TRUE(effects->pointer_events().empty());

  // Stores the look again and approves the very action that was just refused; the earlier refusal
  // does not use the action up.
  ready(s, action, look);
  const Result done = s.executor->execute(action, token());
  EXPECT_EQ(done.status(), "verified") << done.error_code().value_or("");
  const auto pressed = presses();
  ASSERT_EQ(pressed.size(), 1u);
  EXPECT_EQ(pressed[0].position.x, 220);
  EXPECT_EQ(pressed[0].position.y, 180);
  EXPECT_EQ(vision.operations(), (std::vector<std::string>{"describe", "assess"}));
  const Json assess = vision.bodies()[1];
  EXPECT_EQ(keys_of(assess), (std::vector<std::string>{"expected_change", "operation", "images"}));
  EXPECT_EQ(assess["expected_change"], "The Send button turns into Sent");
  EXPECT_EQ(image_of(assess, 0), image_of(vision.bodies()[0], 0));  // the frame before is the observed one
  EXPECT_NE(image_of(assess, 1), image_of(assess, 0));
  ASSERT_TRUE(done.observation());
  // The assessment does two jobs: it judges the change, and its summary becomes the description of
  // the new screen, so no separate describe call is needed.
  EXPECT_EQ(done.observation()->facts().at("screen_description"), "The title now says the canvas was sent.");
  EXPECT_EQ(factory->frame(*done.observation())->png, image_of(assess, 1));
  // The summary now describes that screen: the next look asks nothing.
  const Observation after = adapter->observe(target(), token());
  EXPECT_TRUE(after.same_state(*done.observation()));
  EXPECT_EQ(vision.operations().size(), 2u);
  // Evidence for recovery is given for unverified results. This click was verified, so there is
  // none.
  EXPECT_FALSE(adapter->recovery_evidence(action, look, *done.observation()));
}

TEST_F(VisionDesk, NothingIsSentWhenThePixelsOrTheGeometryMovedSinceTheLook) {
  vision.always("describe", {{"summary", "A canvas window with a Send button."}});
  struct Row {
    const char* what;
    std::function<void(VisionDesk&)> change;  // after the look, before the action
    bool through_executor;
    const char* code;
  };
  // Three checks stand between a look and the input: the executor compares a new look, the adapter
  // compares another one just before sending, and the input guard compares the window itself. The
  // rows are arranged so that each check is the first to notice the change.
  const Row rows[] = {
      {"the title changed: the executor's own look refuses", [](VisionDesk& t) { t.desk->set_title(t.window, u"Other"); },
       true, "stale_observation"},
      {"the title changed: the adapter's look right before input refuses",
       [](VisionDesk& t) { t.desk->set_title(t.window, u"Other"); }, false, "pixels_or_geometry_changed"},
      {"the window moved", [](VisionDesk& t) { t.desk->set_window_rect(t.window, {110, 100, 910, 700}); }, false,
       "pixels_or_geometry_changed"},
      {"the window moved after the last capture: the input guard refuses",
       [](VisionDesk& t) {
         // Counted from the captures made so far, since the counter runs on over all rows. The
         // next capture is the executor's and the one after it the adapter's; both still match, so
         // the change made after the second is left for the input guard.
         t.hook_at = t.captures + 2;  // the executor's look, then the adapter's
         t.hook = [&t] { t.desk->set_window_rect(t.window, {100, 100, 900, 701}); };
       },
       true, "pointer_target_changed"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const Surface s = (*factory)(target(), tasks);
    const auto adapter = adapter_of(s);
    const Observation look = adapter->observe(target(), token());
    const Action action = click(look);
    // Approved before the change, so the refusal that follows comes from the changed window and
    // not from a missing approval.
    ready(s, action, look);
    row.change(*this);
    std::string code;
    if (row.through_executor) {
      const Result r = s.executor->execute(action, token());
      EXPECT_EQ(r.status(), "blocked");
      // The result also has to say that nothing may have happened, because the refusal came before
      // any input was sent.
      EXPECT_NE(r.evidence().at("effect_may_have_occurred"), true);
      code = r.error_code().value_or("");
    } else {
      try {
        // Goes past the executor, whose own look would refuse first and hide the adapter's check.
        adapter->perform(action, look, token());
      } catch (const BeforeInputChanged& e) {
        code = e.code().toStdString();
      }
    }
    EXPECT_EQ(code, row.code);
    EXPECT_TRUE(effects->pointer_events().empty());
    // Removes the hook and restores the title and the position, so the next row starts from the
    // same window.
    hook = nullptr;
    desk->set_title(window, u"Canvas");
    desk->set_window_rect(window, {100, 100, 900, 700});
  }
}

TEST_F(VisionDesk, AnUnverifiedClickOnChangedPixelsGivesRecoveryEvidenceButADragOrAStillScreenNone) {
  vision.always("describe", {{"summary", "A canvas window with a Send button."}});
  vision.always("assess", {{"summary", "A dialog opened instead."}, {"verified", false}});
  struct Row {
    const char* what;
    bool drag;
    bool changes;
    bool evidence;
  };
  // Evidence needs both a plain click and changed pixels. A drag gives none even when the screen
  // changed, and a click on a still screen has nothing to show.
  const Row rows[] = {{"a click that changed the screen", false, true, true},
                      {"a drag that changed the screen", true, true, false},
                      {"a click that changed nothing", false, false, false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // The effect is set or cleared for every row, because the one from the row before would
    // otherwise still be in place.
    if (row.changes) send_changes_title();
    else *click_effect = nullptr;
    const Surface s = (*factory)(target(), tasks);
    const auto adapter = adapter_of(s);
    const Observation look = adapter->observe(target(), token());
    const Action action = row.drag ? drag(look) : click(look);
    ready(s, action, look);
    const std::size_t before = vision.count("assess");
    const int captured = captures;
    const Result r = s.executor->execute(action, token());
    EXPECT_EQ(r.status(), "uncertain");
    EXPECT_EQ(r.error_code(), std::string("postcondition_failed"));
    ASSERT_TRUE(r.observation());
    // Every read-back of a changed screen is judged; a still screen is never sent.
    const int readbacks = captures - captured - 2;
    EXPECT_GE(readbacks, 2);
    EXPECT_EQ(vision.count("assess") - before, row.changes ? static_cast<std::size_t>(readbacks) : 0u);
    const std::optional<Json> evidence = adapter->recovery_evidence(action, look, *r.observation());
    ASSERT_EQ(evidence.has_value(), row.evidence);
    if (evidence) {
      // Sets what was expected beside what was seen, and names the two pictures by digest and not
      // by their bytes.
      EXPECT_EQ(*evidence, (Json{{"expected_change", "The Send button turns into Sent"},
                                 {"observed_after", "A dialog opened instead."},
                                 {"before_image", look.facts().at("image_sha256")},
                                 {"after_image", r.observation()->facts().at("image_sha256")}}));
    }
    // Without this the title would already read as sent, and the next click would leave the pixels
    // as they are.
    desk->set_title(window, u"Canvas");
  }
}

TEST_F(VisionDesk, TypedTextKeepsItsCleanUpUntilVerifiedAndAClearForgetsEverything) {
  vision.always("describe", {{"summary", "A canvas."}});
  vision.always("assess", {{"summary", "The text is in."}, {"verified", true}});
  int restored = 0;
  std::vector<std::string> typed;
  HostedVision client(hosted.client, token());
  // Stands in for the keyboard. It records the call, changes the title so that the read-back sees
  // new pixels, and returns the clean-up that the adapter has to run once, either when the effect
  // is verified or when the input is finished.
  const auto paste = [&](const std::string& tool, const Target&, const Bounds&, const std::string& value,
                         const CancelTokenPtr&) -> std::function<void()> {
    typed.push_back(tool + ":" + value);
    desk->set_title(window, u"Canvas - typed");
    return [&restored] { ++restored; };
  };
  auto adapter = std::make_shared<VisualAdapter>(
      capture(), VisualAdapter::Pointer{}, generation, VisualAdapter::Verifier{},
      [&](const Frame& f, const CancelTokenPtr& c) { return client.describe(f, c); }, paste, VisualAdapter::Scroll{},
      [&](const std::string& e, const Frame& b, const Frame& a, const CancelTokenPtr& c) { return client.assess(e, b, a, c); },
      clock);
  // No scroll function was given, so "screen.scroll" is not offered. The factory's adapter
  // supplies one and lists five tools.
  EXPECT_EQ(adapter->tool_names(), (std::vector<std::string>{"screen.click", "screen.drag", "screen.type_text", "screen.press_key"}));
  const Observation look = adapter->observe(target(), token());
  const Action type(std::string(32, 'a'), "screen.type_text", Json{{"text", "two\nlines"}}, look.id(), generation,
                    Json{{"description", "The text appears"}});
  adapter->perform(type, look, token());
  EXPECT_EQ(typed, std::vector<std::string>{"screen.type_text:two\nlines"});
  // Typing alone does not run the clean-up, because the application may still be reading what was
  // handed to it.
  EXPECT_EQ(restored, 0);
  const Observation after = adapter->observe_result(type, look, token());
  EXPECT_TRUE(adapter->verify(type, look, after));
  EXPECT_EQ(restored, 1);  // given back as soon as the effect was seen
  adapter->finish_input();
  // The clean-up has already run at verification, so finishing the input must not run it a second
  // time.
  EXPECT_EQ(restored, 1);

  // Unverified: the clean-up waits for the end of the action.
  desk->set_title(window, u"Canvas");
  const Observation again = adapter->observe(target(), token());
  const Action key(std::string(32, 'b'), "screen.press_key", Json{{"chord", "CTRL+S"}}, again.id(), generation,
                   Json{{"description", "Saved"}});
  adapter->perform(key, again, token());
  // The same look is passed as before and after, so there is no change to confirm and the clean-up
  // is still pending.
  EXPECT_FALSE(adapter->verify(key, again, again));
  EXPECT_EQ(restored, 1);
  adapter->finish_input();
  EXPECT_EQ(restored, 2);

  // A session clear forgets the factory's adapter and its frames.
  const Surface s = (*factory)(target(), tasks);
  const Observation seen = s.observer->observe(target(), token());
  ASSERT_TRUE(factory->frame(seen));
  // A newer surface for the same window replaces the adapter and empties the old one.
  const Surface newer = (*factory)(target(), tasks);
  EXPECT_FALSE(adapter_of(s)->frame(seen.id()));
  EXPECT_FALSE(factory->frame(seen));
  const Observation kept = newer.observer->observe(target(), token());
  ASSERT_TRUE(factory->frame(kept));
  // Cancelling the session reaches the adapter through the factory, so a caller that still holds
  // the surface finds its frames gone as well.
  tasks->cancel();
  EXPECT_FALSE(factory->frame(kept));
  EXPECT_FALSE(adapter_of(newer)->frame(kept.id()));
}

TEST_F(VisionDesk, ACaptureIsCheckedBeforeItBecomesALookAndALargeOneIsNeverUploaded) {
  vision.always("describe", {{"summary", "A canvas."}});
  HostedVision client(hosted.client, token());
  std::optional<Frame> scripted;
  // Returns the scripted frame while one is set and a real capture otherwise, so a single adapter
  // can be given good and bad pictures in turn.
  const VisualAdapter::Capture scripted_capture = [&](const Target& t, const CancelTokenPtr& c) {
    return scripted ? *scripted : (*service)(t, c);
  };
  VisualAdapter adapter(scripted_capture, VisualAdapter::Pointer{}, generation, VisualAdapter::Verifier{},
                        [&](const Frame& f, const CancelTokenPtr& c) { return client.describe(f, c); });
  const Frame real = (*service)(target(), token());
  // Same process and start time, with only the window handle different. That is enough for the
  // frame to be refused.
  const Target other(std::int64_t(window) + 1, 700, target().process_started());
  struct Row {
    const char* what;
    Frame frame;
    const char* preflight;
    const char* observe;
  };
  // A preflight uploads nothing, so a picture that is fit to capture but too large to send passes
  // it and fails only in observe(), where a description would be needed. The other rows are
  // refused by both.
  const Row rows[] = {
      {"another window's frame", make_frame(other, real.bounds, 96, real.png), "invalid_capture", "invalid_capture"},
      {"an empty picture", make_frame(target(), real.bounds, 96, QByteArray()), "invalid_capture", "invalid_capture"},
      {"beyond 16 MiB", make_frame(target(), real.bounds, 96, QByteArray(MAX_CAPTURE_BYTES + 1, 'p')),
       "invalid_capture", "invalid_capture"},
      {"beyond what may be uploaded", make_frame(target(), real.bounds, 96, QByteArray(MAX_IMAGE_BYTES + 1, 'p')), "",
       "vision_image_limit"},
  };
  const Observation kept = adapter.observe(target(), token());
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    scripted = row.frame;
    EXPECT_EQ(code_of([&] { adapter.preflight(kept, token()); }), row.preflight);
    EXPECT_EQ(code_of([&] { adapter.observe(target(), token()); }), row.observe);
  }
  EXPECT_EQ(vision.count("describe"), 1u);  // only the real screen was sent
  // A cancelled look keeps nothing the adapter held.
  scripted.reset();
  // The screen is the one described at the start, so this look succeeds without another call and
  // gives the adapter a frame to lose.
  const Observation last = adapter.observe(target(), token());
  ASSERT_TRUE(adapter.frame(last.id()));
  // A token of its own, so only this look is cancelled and the session's generation goes on.
  auto cancel = CancelToken::make();
  cancel->cancel();
  EXPECT_EQ(code_of([&] { adapter.observe(target(), cancel); }), "cancelled");
  EXPECT_FALSE(adapter.frame(last.id()));
}

// The factory's keyboard is the clipboard paste path when it is given one: a multi-line text is
// pasted, stays on the clipboard while the effect is read back, and the owner's clipboard returns.
TEST_F(VisionDesk, PastedTextStaysOnTheClipboardUntilTheActionIsVerifiedOrEnds) {
  ClipboardService clipboard(std::make_shared<SystemClipboard>());
  auto pasting = std::make_shared<HostedVisualFactory>(hosted.client, capture(), visible_bounds(),
                                                       keyboard_with_clipboard(clipboard));
  vision.always("describe", {{"summary", "A canvas."}});
  std::mutex seen_mutex;
  std::vector<std::string> during_assess;
  auto board = simulated.clipboard;
  // Runs on the server's thread while the test waits for the reply, hence the lock around the
  // list. It reads the clipboard at the moment each assessment arrives, which shows whether the
  // pasted text was still there.
  vision.on_request = [&, board](const std::string& operation) {
    if (operation != "assess") return;
    std::lock_guard lock(seen_mutex);
    during_assess.push_back(QString::fromStdU16String(board->text().value_or(u"")).toStdString());
  };
  std::optional<std::u16string> at_paste;
  *paste_effect = [&, d = std::weak_ptr<sim::Desktop>(desk), w = window] {
    at_paste = board->text();
    if (auto desktop = d.lock()) desktop->set_title(w, u"Canvas - pasted");
  };
  struct Row {
    bool verified;
    std::size_t assessments;
  };
  // A verified effect ends the read-back after one assessment. An unverified one is judged again
  // at 0, 0.75 and 1.5 s on the stepping clock, which gives three.
  for (const Row row : {Row{true, 1}, Row{false, 3}}) {
    SCOPED_TRACE(row.verified);
    board->copy_text(u"the owner's text");
    // Three replies are queued for every row. The verified row uses the first and leaves two
    // unverified ones behind, which does no harm because the next row expects unverified replies.
    // A verified row placed after it would get the leftovers first.
    vision.answer("assess", {{"summary", "Two lines of text appeared."}, {"verified", row.verified}});
    vision.answer("assess", {{"summary", "Two lines of text appeared."}, {"verified", false}});
    vision.answer("assess", {{"summary", "Two lines of text appeared."}, {"verified", false}});
    const Surface s = (*pasting)(target(), tasks);
    const Observation look = s.observer->observe(target(), token());
    const Action type(QUuid::createUuid().toString(QUuid::Id128).toStdString(), "screen.type_text",
                      Json{{"text", "two\nlines"}}, look.id(), generation, Json{{"description", "Two lines appear"}});
    ready(s, type, look);  // a typed line break is a key press: the owner's review approves it
    const Result r = s.executor->execute(type, token());
    EXPECT_EQ(r.status(), row.verified ? "verified" : "uncertain")
        << r.error_code().value_or("");
    // Checked at the moment V went down, so the text was on the clipboard before the key press and
    // not put there afterwards.
    EXPECT_EQ(at_paste, std::optional<std::u16string>(u"two\nlines"));
    {
      std::lock_guard lock(seen_mutex);
      EXPECT_EQ(during_assess, std::vector<std::string>(row.assessments, "two\nlines"));
      during_assess.clear();
    }
    // The owner's text is back in both rows: after verification in the first, and at the end of
    // the action in the second.
    EXPECT_EQ(board->text(), std::optional<std::u16string>(u"the owner's text"));
    desk->set_title(window, u"Canvas");
  }
  // The callback refers to variables of this test body, while the script belongs to the fixture
  // and lives longer.
  vision.on_request = nullptr;
}

// The whole request on the runtime: the window in front is chosen, its UI Automation look offers
// the visual route, and on the screen surface a reviewed click is planned, sent and verified.
TEST_F(VisionDesk, TheRuntimeTakesTheVisualRouteAndVerifiesAReviewedClick) {
  // The replies below are queued in the order the request uses them, across two functions: the
  // choices and the review go to the "assistant" function, and everything that needs a picture
  // goes to "assistant-vision".
  send_changes_title();
  hosted.answer("select_application", {{"choice", CURRENT_APPLICATION_ID}});
  hosted.answer("propose_select", {{"candidates", Json::array()}, {"choice", "visual"}});
  vision.answer("describe", {{"summary", "A canvas window with a Send button at the top left."}});
  vision.answer("propose", {{"candidates", Json::array({{{"tool", "screen.click"},
                                                          {"args", {{"x", SEND_X}, {"y", SEND_Y}}},
                                                          {"expected", {{"description", "The canvas says sent"}}}}})}});
  hosted.answer("select", {{"choice", "a0"}});
  vision.answer("assess", {{"summary", "The title now reads Canvas - sent."}, {"verified", true}});
  vision.answer("propose", {{"candidates", Json::array()}});
  hosted.answer("select", {{"choice", "finish"}});
  // The evidence quotes the assessment's summary, which is the description of the last screen. It
  // is compared with that look, so the wording has to match exactly.
  hosted.answer("review", {{"satisfied", true},
                           {"evidence", Json::array({{{"path", {"observation", "screen_description"}},
                                                      {"value", "The title now reads Canvas - sent."}}})},
                           {"answer", "I pressed Send."}});

  auto provider = std::make_shared<WindowsAccessibility>();
  auto launcher = std::make_shared<ApplicationLauncher>(std::vector<Application>{}, std::make_shared<WindowsApplications>());
  std::vector<std::string> reviewed;
  std::optional<Frame> shown;
  std::optional<QImage> preview;
  const Runner::Review review = [&](const std::string&, const Action& action, const Observation& look,
                                    const CancelTokenPtr&) {
    reviewed.push_back(action.tool());
    // Looks the frame up by the observation the action is bound to, so the owner is shown the
    // picture the click was planned on.
    shown = factory->frame(look);  // what the review dialog shows
    if (shown) preview = review_preview(shown->png, action);
    return true;
  };
  auto runtime = hosted_runtime(provider, tasks, launcher, *hosted.client, {}, {}, visual_factory(factory), review);
  const RunResult r = runtime->run("send it", target(), generation, token());
  // Closed before the checks, because a failing ASSERT leaves the test at once and would skip a
  // call placed after it.
  provider->close();

  EXPECT_EQ(r.status, "verified") << r.reason;
  EXPECT_EQ(r.answer, "I pressed Send.");
  EXPECT_EQ(reviewed, std::vector<std::string>{"screen.click"});
  ASSERT_TRUE(shown);
  const auto pressed = presses();
  ASSERT_EQ(pressed.size(), 1u);
  EXPECT_EQ(pressed[0].position.x, 220);
  EXPECT_EQ(pressed[0].position.y, 180);
  // One description for the one screen described; the changed screen took the assessment's summary.
  EXPECT_EQ(vision.operations(), (std::vector<std::string>{"describe", "propose", "assess", "propose"}));
  EXPECT_EQ(hosted.operations(),
            (std::vector<std::string>{"select_application", "propose_select", "select", "select", "review"}));
  const std::vector<Json> bodies = hosted.bodies();
  // On the structured surface the way out is "visual", and on the screen surface it is
  // "structured". "switch" is offered on both.
  EXPECT_EQ(bodies[1]["routes"], Json::array({"switch", "visual"}));
  EXPECT_EQ(bodies[2]["routes"], Json::array({"switch", "structured"}));
  // The click was proposed on the very frame the review showed and the assessment started from.
  const std::vector<Json> frames = vision.bodies();
  EXPECT_EQ(image_of(frames[1], 0), shown->png);
  EXPECT_EQ(image_of(frames[2], 0), shown->png);
  std::vector<std::string> tools;
  for (const Json& row : r.context) tools.push_back(row.value("tool", "") + ":" + row.value("status", ""));
  // Changing the route leaves its own row in the context, ahead of the click, with the status
  // "observed".
  EXPECT_EQ(tools, (std::vector<std::string>{"route.visual:observed", "screen.click:verified"}));

  // The two frames, for the eye: before the click and after it.
  const QString dir = QStringLiteral(VESK_ARTEFACTS_DIR);
  QDir().mkpath(dir);
  QImage before, after;
  ASSERT_TRUE(before.loadFromData(image_of(frames[2], 0), "PNG"));
  ASSERT_TRUE(after.loadFromData(image_of(frames[2], 1), "PNG"));
  EXPECT_TRUE(before.save(dir + QStringLiteral("/vision_frame_before_click.png")));
  EXPECT_TRUE(after.save(dir + QStringLiteral("/vision_frame_after_click.png")));
  ASSERT_TRUE(preview);
  EXPECT_TRUE(preview->save(dir + QStringLiteral("/vision_review_of_click.png")));
}

// Typed text with a line break presses Enter in the window: on the screen surface too it is reviewed
// as a key press is, with the text in the review's sentence, and typed only when the owner allows it.
TEST_F(VisionDesk, TypedTextWithALineBreakIsReviewedOnTheScreenAndTypedOnlyWhenAllowed) {
  // A line feed typed into the canvas sends its message: the title says so.
  desk->on_send_input([d = std::weak_ptr<sim::Desktop>(desk), w = window](const std::vector<os::Input>& inputs) {
    // Characters sent with the Unicode flag carry their UTF-16 unit in wScan. The key-up is
    // skipped, so one typed line feed changes the title once.
    for (const os::Input& in : inputs)
      if (in.type == os::INPUT_KEYBOARD && (in.u.ki.dwFlags & input::KEYEVENTF_UNICODE) != 0 && in.u.ki.wScan == u'\n' &&
          (in.u.ki.dwFlags & input::KEYEVENTF_KEYUP) == 0)
        if (auto desktop = d.lock()) desktop->set_title(w, u"Canvas - sent");
  });
  const auto typed = [&] {
    std::u16string units;
    // Joins the units of all key-down events since the desktop was created. Key-ups carry the same
    // unit and would double every character. The total runs over both requests of this test.
    for (const auto& call : desk->send_input_calls())
      for (const os::Input& in : call)
        if (in.type == os::INPUT_KEYBOARD && (in.u.ki.dwFlags & input::KEYEVENTF_KEYUP) == 0) units += in.u.ki.wScan;
    return units;
  };
  const auto script = [&](const char* text, bool completes) {
    hosted.answer("select_application", {{"choice", CURRENT_APPLICATION_ID}});
    hosted.answer("propose_select", {{"candidates", Json::array()}, {"choice", "visual"}});
    vision.answer("describe", {{"summary", "A canvas window with a message box."}});
    vision.answer("propose", {{"candidates", Json::array({{{"tool", "screen.type_text"},
                                                            {"args", {{"text", text}}},
                                                            {"expected", {{"description", "The message is sent"}}}}})}});
    hosted.answer("select", {{"choice", "a0"}});
    // A refused request ends after the choice. Replies for later stages would stay queued and be
    // taken by the second request.
    if (!completes) return;
    vision.answer("assess", {{"summary", "The title now reads Canvas - sent."}, {"verified", true}});
    vision.answer("propose", {{"candidates", Json::array()}});
    hosted.answer("select", {{"choice", "finish"}});
    hosted.answer("review", {{"satisfied", true},
                             {"evidence", Json::array({{{"path", {"observation", "screen_description"}},
                                                        {"value", "The title now reads Canvas - sent."}}})},
                             {"answer", "I sent it."}});
  };
  auto provider = std::make_shared<WindowsAccessibility>();
  auto launcher = std::make_shared<ApplicationLauncher>(std::vector<Application>{}, std::make_shared<WindowsApplications>());
  std::vector<std::string> sentences;
  bool allow = false;
  const Runner::Review review = [&](const std::string&, const Action& action, const Observation& look,
                                    const CancelTokenPtr&) {
    sentences.push_back(action_summary(action, look).toStdString());
    return allow;
  };
  // The screen surface knows no controls by name, so the sentence speaks of the focused field,
  // where the structured surface names the text editor.
  const std::string sentence =
      "Type \u201Csent\u21B5\u201D into the focused field; each \u21B5 is a line break that acts as Enter.";

  // Refused: nothing is typed and the request waits for the owner.
  script("sent\n", false);
  auto runtime = hosted_runtime(provider, tasks, launcher, *hosted.client, {}, {}, visual_factory(factory), review);
  RunResult r = runtime->run("send it", target(), generation, token());
  EXPECT_EQ(r.status, "awaiting_user");
  EXPECT_EQ(r.reason, "action_review_declined");
  EXPECT_EQ(sentences, std::vector<std::string>{sentence});
  EXPECT_EQ(typed(), u"");

  // Allowed: typed as it stands, line break included, and verified on the changed screen.
  sentences.clear();
  allow = true;
  // The refused request is over, so a second one needs its own generation. Storing it in the field
  // makes token() below return the new token.
  generation = tasks->start("send it");
  script("sent\n", true);
  runtime = hosted_runtime(provider, tasks, launcher, *hosted.client, {}, {}, visual_factory(factory), review);
  r = runtime->run("send it", target(), generation, token());
  provider->close();
  EXPECT_EQ(r.status, "verified") << r.reason;
  EXPECT_EQ(r.answer, "I sent it.");
  EXPECT_EQ(sentences, std::vector<std::string>{sentence});
  // Covers the refused request too: had anything been typed then, the text would be longer than
  // this one message.
  EXPECT_EQ(typed(), u"sent\n");
}

// Text without a line break still types on the screen surface without asking; with one it is held
// for the owner's approval of that very action, which a new action on the same look does not share.
TEST_F(VisionDesk, OnlyTypedTextWithALineBreakWaitsForApproval) {
  vision.always("describe", {{"summary", "A canvas."}});
  const Surface s = (*factory)(target(), tasks);
  const Tool& tool = s.executor->registry()->get("screen.type_text");
  // Every call makes a new id, so two actions with the same text on the same look are still
  // different actions to the policy.
  const auto type = [&](const Observation& look, const char* text) {
    return Action(QUuid::createUuid().toString(QUuid::Id128).toStdString(), "screen.type_text", Json{{"text", text}},
                  look.id(), generation, Json{{"description", "The text appears"}});
  };
  const struct {
    const char* text;
    // The effect depends on the text and not on the tool alone: either a line feed or a carriage
    // return anywhere in it turns "edit" into "interact", which has to be approved.
    const char* effect;
  } rows[] = {{"plain words", "edit"}, {"two\nlines", "interact"}, {"enter\r", "interact"}, {"crlf\r\n", "interact"}};
  for (const auto& row : rows) {
    const Observation look = s.observer->observe(target(), token());
    EXPECT_EQ(action_effect(tool, type(look, row.text)), row.effect) << row.text;
  }
  const auto sent = desk->send_input_calls().size();
  Observation look = s.observer->observe(target(), token());
  s.executor->observations()->put(look);
  const Result held = s.executor->execute(type(look, "two\nlines"), token());
  EXPECT_EQ(held.status(), "blocked");
  EXPECT_EQ(held.error_code(), std::optional<std::string>("policy_review"));
  EXPECT_EQ(desk->send_input_calls().size(), sent) << "nothing typed before the owner allows it";

  look = s.observer->observe(target(), token());
  s.executor->observations()->put(look);
  // Kept in a variable, because calling type() again would make an action with another id that the
  // approval does not cover.
  const Action approved = type(look, "two\nlines");
  s.executor->policy()->approve(approved, look, action_effect(tool, approved));
  const Result typed = s.executor->execute(approved, token());
  // The window is not scripted to react here, so the test asks only that the action was let
  // through and not that its effect was verified.
  EXPECT_NE(typed.status(), "blocked") << typed.error_code().value_or("");
  EXPECT_GT(desk->send_input_calls().size(), sent);

  const auto before_plain = desk->send_input_calls().size();
  look = s.observer->observe(target(), token());
  s.executor->observations()->put(look);
  // Carried out with no approval given in this test, since plain text counts as an edit.
  const Result plain = s.executor->execute(type(look, "plain words"), token());
  EXPECT_NE(plain.status(), "blocked") << plain.error_code().value_or("");
  EXPECT_GT(desk->send_input_calls().size(), before_plain);
}

}  // namespace
}  // namespace vesk::assistant
