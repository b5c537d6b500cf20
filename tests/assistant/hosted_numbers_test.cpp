// Hosted replies are frozen from the text the server sent, so the integer bounds hold for the
// numbers as written: 2^63 - 1 is the largest integer a reply may carry, and 2^63 or 2^64 fail with
// "number_size" even though a parser would have turned 2^64 into a real. Over real HTTPS, for a
// proposal, a choice, a completion review and a screen-vision reply.
#include "assistant/planner.h"
#include "assistant/selector.h"
#include "assistant/verification.h"
#include "assistant/vision.h"
#include "hosted_script.h"
#include "support/error_code.h"

#include <QBuffer>
#include <QImage>

#include <gtest/gtest.h>

namespace vesk::assistant {
namespace {

using testing::HostedScript;

constexpr const char* LARGEST = "9223372036854775807";   // 2^63 - 1
constexpr const char* FIRST_OVER = "9223372036854775808";  // 2^63
constexpr const char* WRAPPED = "18446744073709551616";    // 2^64: no 64-bit integer, a real to a parser

using vesk::test::code_of;

using Inert = testing::InertAdapter;
const Target& WINDOW = testing::LOOKED_AT;
Observation look(Json facts) { return testing::look_at(std::move(facts)); }

const Json CONTROLS = Json::array({{{"id", "e1"}, {"name", "Body"}, {"value", "one"}, {"operations", {"set_value"}}}});

// A reply text with `number` in place of the marker.
std::string with(std::string text, const char* number) {
  const std::string marker = "NUMBER";
  text.replace(text.find(marker), marker.size(), number);
  return text;
}

struct HostedNumbers : ::testing::Test {
  HostedScript hosted;
  std::shared_ptr<ToolRegistry> registry = std::make_shared<ToolRegistry>();
  std::shared_ptr<HostedProposals> proposals = std::make_shared<HostedProposals>(hosted.client);
  HostedSelector selector{hosted.client};
  std::shared_ptr<CandidatePlanner> planner;
  CancelTokenPtr token = CancelToken::make();

  void SetUp() override {
    registry->register_(Tool{"ui.set_value", Schema{{"element", Field::text(160)}, {"text", Field::text()}}, Schema{},
                             std::make_shared<Inert>(), "edit"});
    planner = std::make_shared<CandidatePlanner>(registry, std::vector<std::string>{"ui.set_value"}, proposals);
  }
};

TEST_F(HostedNumbers, AProposalWithAnIntegerBeyondTheBoundsFailsAsWrittenNotAsAReal) {
  // The largest integer freezes and reaches the schema, which wants text; the two beyond fail at once.
  const std::pair<const char*, const char*> cases[] = {
      {LARGEST, "argument_type"}, {FIRST_OVER, "number_size"}, {WRAPPED, "number_size"}};
  const std::string combined =
      R"({"candidates": [{"tool": "ui.set_value", "args": {"element": "e1", "text": NUMBER}, "expected": {}}], "choice": "a0"})";
  const std::string separate =
      R"({"candidates": [{"tool": "ui.set_value", "args": {"element": "e1", "text": NUMBER}, "expected": {}}]})";
  for (const auto& [number, code] : cases) {
    SCOPED_TRACE(number);
    hosted.answer_text("propose_select", with(combined, number));
    EXPECT_EQ(code_of([&] { planner->plan_and_select("r", look({{"controls", CONTROLS}}), {}, token, selector); }), code);
    hosted.answer_text("propose", with(separate, number));
    EXPECT_EQ(code_of([&] { planner->candidates("r", look({{"controls", CONTROLS}}), {}, token); }), code);
  }
  EXPECT_EQ(hosted.operations().size(), 6u);
}

TEST_F(HostedNumbers, AChoiceWhoseIgnoredMemberIsBeyondTheBoundsIsRefused) {
  // Members beside "choice" are ignored, but the whole reply keeps the bounds.
  const std::string reply = R"({"choice": "finish", "weight": NUMBER})";
  hosted.answer_text("select", with(reply, LARGEST));
  EXPECT_EQ(selector.select("r", look({{"controls", CONTROLS}}), {}, {}, token), "finish");
  for (const char* number : {FIRST_OVER, WRAPPED}) {
    SCOPED_TRACE(number);
    hosted.answer_text("select", with(reply, number));
    EXPECT_EQ(code_of([&] { selector.select("r", look({{"controls", CONTROLS}}), {}, {}, token); }), "number_size");
  }
}

TEST(HostedReviewNumbers, ACitedIntegerIsMatchedAsWrittenOrRefused) {
  // The look holds the largest integer and the real that 2^64 would become once parsed.
  const Json facts = {{"controls", CONTROLS}, {"largest", 9223372036854775807LL}, {"huge", 18446744073709551616.0}};
  struct Case {
    const char* member;
    const char* number;
    const char* code;
    bool satisfied;
  };
  const Case cases[] = {
      {"largest", LARGEST, "", true},
      {"largest", FIRST_OVER, "number_size", false},
      {"huge", WRAPPED, "number_size", false},  // never matched against the real
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.member) + " " + c.number);
    HostedScript hosted;
    hosted.answer_text("review", with(std::string(R"({"satisfied": true, "evidence": [{"path": ["observation", ")") +
                                           c.member + R"("], "value": NUMBER}], "answer": "It is there."})",
                                       c.number));
    GoalVerifier verifier{HostedReview(hosted.client)};
    bool answer = false;
    EXPECT_EQ(code_of([&] { answer = verifier.check("r", look(facts), {}, CancelToken::make()); }), c.code);
    EXPECT_EQ(answer, c.satisfied);
    EXPECT_EQ(hosted.operations(), std::vector<std::string>{"review"});
  }
}

TEST(HostedVisionNumbers, AVisionReplyKeepsTheBoundsToo) {
  HostedScript hosted;
  std::mutex mutex;
  std::deque<std::string> replies;
  hosted.server.route("POST", "/functions/v1/assistant-vision", [&](test::Exchange& exchange) {
    std::string reply = "{}";
    {
      std::lock_guard lock(mutex);
      if (!replies.empty()) {
        reply = replies.front();
        replies.pop_front();
      }
    }
    exchange.respond(200, reply);
  });
  QImage pixels(4, 4, QImage::Format_RGB32);
  pixels.fill(Qt::white);
  QByteArray png;
  QBuffer buffer(&png);
  ASSERT_TRUE(buffer.open(QIODevice::WriteOnly) && pixels.save(&buffer, "PNG"));
  const Frame frame = make_frame(WINDOW, Bounds{0, 0, 4, 4}, 96, png);
  const HostedVision vision(hosted.client, CancelToken::make());
  const std::pair<const char*, const char*> cases[] = {{LARGEST, ""}, {FIRST_OVER, "number_size"}, {WRAPPED, "number_size"}};
  for (const auto& [number, code] : cases) {
    SCOPED_TRACE(number);
    {
      std::lock_guard lock(mutex);
      replies.push_back(with(R"({"candidates": [], "step": NUMBER})", number));
    }
    Frozen reply;
    EXPECT_EQ(code_of([&] { reply = vision.propose(Json::object(), frame, CancelToken::make()); }), code);
    if (*code == '\0') {
      EXPECT_EQ(reply.at("step"), Json(9223372036854775807LL));
    }
  }
}

}  // namespace
}  // namespace vesk::assistant
