// The hosted proposal, choice and review clients over real HTTPS: the rules each reply must pass
// before anything acts on it, and the evidence paths and kinds the completion check accepts.
#include "assistant/planner.h"
#include "assistant/verification.h"
#include "hosted_script.h"
#include "support/error_code.h"

#include <gtest/gtest.h>

namespace vesk::assistant {
namespace {

using testing::HostedScript;

using vesk::test::code_of;

using Inert = testing::InertAdapter;
// The target carried by the looks of this file. Effects recorded with it count as made in the
// current window, those with another target as made elsewhere.
const Target& WINDOW = testing::LOOKED_AT;
Observation look(Json facts) { return testing::look_at(std::move(facts)); }

// The proposal cases depend on these details: e1 cannot be invoked, offers only the chord CTRL+R
// and holds the text "one two", while b1 can only be invoked.
const Json CONTROLS = Json::array({{{"id", "e1"}, {"name", "Body"}, {"value", "one two"},
                                    {"operations", {"set_value", "edit_text", "reveal_text"}}, {"shortcuts", {"CTRL+R"}}},
                                   {{"id", "b1"}, {"name", "Send"}, {"operations", {"invoke"}}}});

struct Clients : ::testing::Test {
  // Declared first because the proposals and the selector below are built from its client.
  HostedScript hosted;
  std::shared_ptr<ToolRegistry> registry = std::make_shared<ToolRegistry>();
  std::shared_ptr<HostedProposals> proposals = std::make_shared<HostedProposals>(hosted.client);
  // Built without the two route flags, so it offers no routes and its requests have no "routes"
  // member.
  HostedSelector selector{hosted.client};
  std::shared_ptr<CandidatePlanner> planner;
  CancelTokenPtr token = CancelToken::make();

  void SetUp() override {
    auto inert = std::make_shared<Inert>();
    const Field id = Field::text(160);
    registry->register_(Tool{"ui.set_value", Schema{{"element", id}, {"text", Field::text()}}, Schema{}, inert, "edit"});
    registry->register_(Tool{"ui.edit_text", Schema{{"element", id}, {"old_text", Field::text()}, {"new_text", Field::text()}},
                             Schema{}, inert, "edit"});
    registry->register_(Tool{"ui.reveal_text", Schema{{"element", id}, {"chord", Field::text(40)}}, Schema{}, inert, "interact"});
    registry->register_(Tool{"ui.invoke", Schema{{"element", id}}, Schema{}, inert, "interact"});
    planner = std::make_shared<CandidatePlanner>(
        registry, std::vector<std::string>{"ui.set_value", "ui.edit_text", "ui.reveal_text", "ui.invoke"}, proposals);
  }
  // Builds a row with exactly the three members a reply may have. The case with a fourth member is
  // therefore written out by hand.
  static Json row(const char* tool, Json args) { return Json{{"tool", tool}, {"args", std::move(args)}, {"expected", Json::object()}}; }
};

TEST_F(Clients, ProposalRowsFailTheReplyOrAreDroppedByTheirRule) {
  const Json set = row("ui.set_value", {{"element", "e1"}, {"text", "x"}});
  struct Case {
    const char* name;
    Json rows;
    const char* code;           // "" when the reply passes
    // A reply that also carries a choice names its rows by position, so dropped rows leave gaps:
    // of four rows with the middle two dropped, a0 and a3 remain. Renumbering would make the
    // choice point at another row.
    std::vector<std::string> combined;  // keys by position
    // Without a choice in the same reply nothing refers to positions yet, so the same two rows
    // become a0 and a1.
    std::vector<std::string> dense;     // keys of "propose"
  };
  const std::vector<Case> cases = {
      {"an unknown element", {row("ui.set_value", {{"element", "zz"}, {"text", "x"}})}, "ungrounded_plan_element", {}, {}},
      {"an operation the control lacks", {row("ui.invoke", {{"element", "e1"}})}, "ungrounded_plan_element", {}, {}},
      {"an unregistered tool", {set, row("ui.toggle", {{"element", "e1"}})}, "unavailable_plan_tool", {}, {}},
      {"an extra member", {Json{{"tool", "ui.invoke"}, {"args", {{"element", "b1"}}}, {"expected", Json::object()}, {"why", 1}}},
       "invalid_plan_action", {}, {}},
      {"arguments outside the schema", {row("ui.invoke", {{"element", "b1"}, {"x", 1}})}, "argument_fields", {}, {}},
      {"dropped rows leave gaps",
       {set, row("ui.reveal_text", {{"element", "e1"}, {"chord", "CTRL+Q"}}),
        row("ui.edit_text", {{"element", "e1"}, {"old_text", "three"}, {"new_text", "3"}}), row("ui.invoke", {{"element", "b1"}})},
       "", {"a0", "a3"}, {"a0", "a1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Frozen reply = freeze(Json{{"candidates", c.rows}, {"choice", "finish"}});
    const Frozen plain_reply = freeze(Json{{"candidates", c.rows}});
    const Observation o = look({{"controls", CONTROLS}});
    // The last two arguments go together: false and true for a reply with a choice, true and false
    // for plain candidates.
    EXPECT_EQ(code_of([&] { planner->validate(reply, o, false, true); }), c.code);
    // A refused reply has no keys to compare.
    if (*c.code) continue;
    std::vector<std::string> keys;
    for (const auto& [key, action] : planner->validate(reply, o, false, true)) {
      keys.push_back(key);
      EXPECT_EQ(action.observation_id(), "look-1");
      // Each action gets an id of its own, separate from its key such as a0, which is only valid
      // within one reply.
      EXPECT_EQ(action.id().size(), 32u);
    }
    EXPECT_EQ(keys, c.combined);
    keys.clear();
    for (const auto& [key, action] : planner->validate(plain_reply, o, true, false)) keys.push_back(key);
    EXPECT_EQ(keys, c.dense);
  }
  // The row passes by itself, as in the last case above, so the reply is refused as a whole.
  Json many = Json::array();
  for (int i = 0; i < 25; ++i) many.push_back(set);
  EXPECT_EQ(code_of([&] { planner->validate(freeze(Json{{"candidates", many}}), look({{"controls", CONTROLS}}), true, false); }),
            "invalid_plan");
}

TEST_F(Clients, AChoiceOfAGapOrANonTextApplicationIsRefused) {
  // The second row is dropped because e1 does not list CTRL+Q. The choice "a1" then names a gap
  // and must not slide on to another action.
  const Json rows = {row("ui.set_value", {{"element", "e1"}, {"text", "x"}}),
                     row("ui.reveal_text", {{"element", "e1"}, {"chord", "CTRL+Q"}})};
  hosted.answer("propose_select", {{"candidates", rows}, {"choice", "a1"}});
  EXPECT_EQ(code_of([&] { planner->plan_and_select("r", look({{"controls", CONTROLS}}), {}, token, selector); }),
            "invalid_selection");
  // A number, a text that is not among the options, and null: none may be taken as an application.
  for (const Json& choice : {Json(3), Json("not-offered"), Json(nullptr)}) {
    hosted.answer("select_application", {{"choice", choice}});
    EXPECT_EQ(code_of([&] { selector.choose_application("r", {{"abc", "Mail"}}, {}, token); }),
              "invalid_application_selection");
  }
  hosted.answer("select_opening", {{"choice", "wait"}});
  // "wait" is accepted although it is not among the offered options, because an opening may still
  // be under way.
  EXPECT_EQ(selector.choose_opening("r", {{"abc", "Mail"}}, token), "wait");
  // choose_opening() takes no history, and the request says so with an empty array instead of
  // leaving the member out.
  EXPECT_EQ(hosted.bodies().back()["history"], Json::array());
}

TEST_F(Clients, NothingIsSentForAnOversizedBodyOrAnUngroundedLook) {
  // The notes alone take up 130600 bytes, and the controls and the rest of the body come on top.
  // The size is checked before sending, so the script records no request.
  const Observation big = look({{"controls", CONTROLS}, {"notes", std::string(130600, 'x')}});
  EXPECT_EQ(code_of([&] { planner->candidates("r", big, {}, token); }), "data_size");
  EXPECT_TRUE(hosted.bodies().empty());
  // An incomplete UI Automation look without controls: no proposal, only a choice among nothing.
  hosted.answer("select", {{"choice", "ask"}});
  const PlannedChoice planned = planner->plan_and_select(
      "r", look({{"controls", Json::array()}, {"accessibility", {{"enumeration_complete", false}}}}), {}, token, selector);
  EXPECT_EQ(planned.choice, "ask");
  // Only the choice was requested: without controls there is nothing a proposal could refer to, so
  // that step is skipped and the options are empty.
  EXPECT_EQ(hosted.operations(), (std::vector<std::string>{"select"}));
  EXPECT_EQ(hosted.bodies()[0]["options"], Json::object());
  EXPECT_EQ(hosted.bodies()[0]["observation"]["current_target"], WINDOW.to_json());
  EXPECT_FALSE(hosted.bodies()[0].contains("routes"));
  // A token that fired sends nothing.
  token->cancel();
  EXPECT_THROW(planner->candidates("r", look({{"controls", CONTROLS}}), {}, token), Cancelled);
  // The one body is the earlier choice; the cancelled call added none.
  EXPECT_EQ(hosted.bodies().size(), 1u);
}

TEST_F(Clients, RoutesDependOnTheLook) {
  // With both flags on, the look decides which other route is offered: "structured" for one that
  // has an image, "visual" for one that has controls. "switch" is offered for both.
  const HostedSelector both{hosted.client, true, true};
  EXPECT_EQ(both.routes_for(look({{"image_sha256", "ab"}})), (std::vector<std::string>{"switch", "structured"}));
  EXPECT_EQ(both.routes_for(look({{"controls", CONTROLS}})), (std::vector<std::string>{"switch", "visual"}));
  EXPECT_TRUE(selector.routes_for(look(Json::object())).empty());
}

TEST(Evidence, PathsResolveByKindAndCitedValuesMatchByKind) {
  const Json document = {{"controls", {{{"value", "hi"}, {"count", 3.0}, {"n", 1}, {"on", true}}}}};
  // The leading "observation" names the document itself and is skipped, since the document has no
  // such member.
  EXPECT_EQ(resolve(document, {"observation", "controls", 0, "value"}), "hi");
  struct Bad {
    Json path;
    const char* code;
  };
  // The first four fail on form: nothing left after the prefix, an empty path, eleven parts, and
  // no array at all. The last three are well formed but find nothing: index 1 is past the only
  // control, and neither true nor "0" is converted to an index.
  const std::vector<Bad> bad = {{Json::array({"observation"}), "invalid_evidence_path"},
                                {Json::array(), "invalid_evidence_path"},
                                {Json::array({"a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k"}), "invalid_evidence_path"},
                                {Json("controls"), "invalid_evidence_path"},
                                {Json::array({"controls", 1}), "missing_completion_evidence"},
                                {Json::array({"controls", true}), "missing_completion_evidence"},
                                {Json::array({"controls", "0"}), "missing_completion_evidence"}};
  for (const Bad& b : bad) EXPECT_EQ(code_of([&] { resolve(document, b.path); }), b.code) << b.path.dump();
}

TEST(Evidence, TheCheckAcceptsOnlyWhatItFindsAgain) {
  struct Case {
    const char* name;
    Json reply;
    const char* code;
    bool satisfied;
  };
  const Json path = {"observation", "controls", 0};
  // Builds a reply that claims success and cites one member of the first control, so a case
  // differs only in the member and the value.
  auto cite = [&](const char* member, Json value) {
    Json p = path;
    p.push_back(member);
    return Json{{"satisfied", true}, {"evidence", {{{"path", p}, {"value", value}}}}, {"answer", "ok"}};
  };
  // 2000 characters are the longest answer accepted. The pair of replies tests both sides of that
  // limit.
  Json long_answer = cite("value", "hi");
  long_answer["answer"] = std::string(2001, 'a');
  Json full_answer = cite("value", "hi");
  full_answer["answer"] = std::string(2000, 'a');
  Json notes = {{"satisfied", true}, {"evidence", Json::array()}, {"notes", "x"}};
  // A value of the same kind that differs is merely not satisfied, with no error, while a value of
  // another kind is an error. Numbers compare by value, so 3 matches 3.0, but true does not match
  // 1. A claim of success without evidence is not believed. The reply with "notes" is that same
  // one plus a member, so its code comes from the extra member.
  const std::vector<Case> cases = {
      {"matching text", cite("value", "hi"), "", true},
      {"3 for 3.0", cite("count", 3), "", true},
      {"differing text", cite("value", "ho"), "", false},
      {"text for a number", cite("n", "1"), "invalid_completion_value", false},
      {"true for 1", cite("n", true), "invalid_completion_value", false},
      {"an array", Json{{"satisfied", true}, {"evidence", {{{"path", {"controls"}}, {"value", "x"}}}}}, "invalid_completion_value", false},
      {"no evidence", Json{{"satisfied", true}, {"evidence", Json::array()}}, "", false},
      {"an extra member", notes, "invalid_completion_review", false},
      {"an answer of 2001", long_answer, "invalid_completion_review", false},
      {"an answer of 2000", full_answer, "", true},
      {"an item with more", Json{{"satisfied", true}, {"evidence", {{{"path", path}, {"value", 1}, {"x", 1}}}}},
       "invalid_completion_evidence", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HostedScript hosted;
    hosted.answer("review", c.reply);
    GoalVerifier verifier{HostedReview(hosted.client)};
    const Observation o = look({{"controls", {{{"id", "e1"}, {"value", "hi"}, {"count", 3.0}, {"n", 1}}}}});
    // Stays false when check() throws, which is what the failing cases expect.
    bool answer = false;
    EXPECT_EQ(code_of([&] { answer = verifier.check("r", o, {}, CancelToken::make()); }), c.code);
    EXPECT_EQ(answer, c.satisfied);
    // The answer is kept only for a satisfied check, so the text of a refused reply can never be
    // shown as a result.
    EXPECT_EQ(verifier.answer().empty(), !c.satisfied);
  }
}

TEST(Evidence, EffectsElsewhereAndReReadSourcesDecide) {
  HostedScript hosted;
  const Target other{9, 90, 1.6e9};
  // Two edits of the same control in another window, where the later one wins; one edit in the
  // current window, left out of the effects because the look shows that control itself; and an
  // inspected source, which is read again.
  const std::vector<Json> history = {
      {{"tool", "ui.set_value"}, {"status", "verified"}, {"readback", {{"id", "e1"}, {"value", "old"}}}, {"target", other.to_json()}},
      {{"tool", "ui.set_value"}, {"status", "verified"}, {"readback", {{"id", "e1"}, {"value", "new"}}}, {"target", other.to_json()}},
      {{"tool", "ui.set_value"}, {"status", "verified"}, {"readback", {{"id", "e1"}, {"value", "here"}}}, {"target", WINDOW.to_json()}},
      {{"tool", "native.inspect"}, {"status", "observed"}, {"source", {{"kind", "native"}, {"target", other.to_json()}}}}};
  int reads = 0;
  // Counts its calls and returns the count, so any two readings differ.
  GoalVerifier verifier{HostedReview(hosted.client), [&](const Json&, const CancelTokenPtr&) {
                          return Json{{"kind", "native"}, {"read", ++reads}};
                        }};
  // The cited value does match the effect that was sent, so the false below is due to the changed
  // source alone.
  hosted.answer("review", {{"satisfied", true}, {"evidence", {{{"path", {"verified_effects", 0, "value"}}, {"value", "new"}}}}});
  // The second reading differs from the first: someone changed the window while the review ran.
  EXPECT_FALSE(verifier.check("r", look({{"controls", {{{"id", "e1"}, {"value", "here"}}}}}), history, CancelToken::make()));
  const Json sent = hosted.bodies()[0]["observation"];
  // The overwritten value "old" is not sent, and the remaining effect names the window it was made
  // in.
  EXPECT_EQ(sent["verified_effects"], Json::array({{{"id", "e1"}, {"value", "new"}, {"source_target", other.to_json()}}}));
  EXPECT_EQ(sent["current_sources"], Json::array({{{"kind", "native"}, {"read", 1}}}));
  // Read once for the request, which carried reading 1, and once more after the reply for the
  // comparison.
  EXPECT_EQ(reads, 2);
  // A page challenge: false, with no request.
  EXPECT_FALSE(verifier.check("r", look({{"page", {{"challenge", "captcha"}}}}), history, CancelToken::make()));
  EXPECT_EQ(hosted.bodies().size(), 1u);
}

}  // namespace
}  // namespace vesk::assistant
