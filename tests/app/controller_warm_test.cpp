// Warm Live tokens: which languages and modes are kept warm, the mint job against the in-process
// "live-token" function (its fall-back without the word list, a sign-out mid-job), the re-warm after
// a burst of word-list edits and after a return from idle, and the pre-connection's switch.
#include "app/controller_fixture.h"
#include "core/features.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <atomic>

namespace vesk::app::testing {
namespace {

constexpr platform::Handle US = 0x04090409, US_INTL = 0x00010409, HEBREW = 0x040D040D, GERMAN = 0x04070407,
                           FRENCH = 0x040C040C;

class WarmTest : public ControllerTest {
 protected:
  void SetUp() override {
    ControllerTest::SetUp();
    customize = [this](ControllerOptions& options) {
      options.updates = false;
      options.layouts = [this] { return installed; };
    };
    backend_server.reply("POST", "/functions/v1/me", 200, R"({"email": "owner@example.com", "status": "active"})");
  }

  // The live-token function, answering each mint with a numbered token; `refuse` names the mint
  // (1-based, counting only mints with a word list) whose word list is refused.
  void serve_tokens(int refuse = 0) {
    backend_server.route("POST", "/functions/v1/live-token", [this, refuse](test::Exchange& ex) {
      const QJsonObject body = QJsonDocument::fromJson(QByteArray::fromStdString(ex.request().body)).object();
      if (body.contains("vocabulary") && ++with_terms == refuse) {
        ex.respond(400, R"({"code": "bad_request"})");
        return;
      }
      if (hold.load()) {
        while (hold.load() && ex.delay(std::chrono::milliseconds(5))) {
        }  // a stopping server ends the wait
      }
      const int n = ++minted;
      ex.respond(200, "{\"token\": \"t" + std::to_string(n) + "\", \"usage_id\": \"u" + std::to_string(n) +
                          "\", \"new_session_expires\": 4102444800}");
    });
  }

  std::vector<QJsonObject> mints() const {
    std::vector<QJsonObject> out;
    for (const auto& r : backend_server.requests()) {
      if (r.path == "/functions/v1/live-token") {
        out.push_back(QJsonDocument::fromJson(QByteArray::fromStdString(r.body)).object());
      }
    }
    return out;
  }

  // Builds, waits for the account details and the first warm's mint job to end.
  void build_ready() {
    build();
    ASSERT_TRUE(until([&] { return controller->_account_confirmed; }));
    ASSERT_TRUE(until([&] { return idle(); }));
  }
  bool idle() {
    std::lock_guard lock(controller->_account_lock);
    return controller->_warm_inflight.empty();
  }

  std::vector<platform::Handle> installed{US};
  std::atomic<int> minted{0};
  std::atomic<int> with_terms{0};
  std::atomic<bool> hold{false};
};

TEST_F(WarmTest, WarmLanguagesFollowTheForcedLanguageOrTheLayoutsActiveFirst) {
  serve_tokens();
  build();
  struct Row {
    QString forced;
    std::vector<platform::Handle> layouts;
    QStringList expected;
  };
  const std::vector<Row> rows{
      {"auto", {HEBREW, GERMAN, US, US_INTL, FRENCH}, {"en-US", "he-IL", "de-DE"}},  // the active one first
      {"auto", {US, US_INTL}, {"en-US"}},
      {"auto", {}, {"en-US"}},
      {"fr", {US, HEBREW}, {"fr-FR"}},
      {"no-such-language", {HEBREW, US}, {"en-US", "he-IL"}},
  };
  for (const Row& row : rows) {
    controller->settings.language = row.forced;
    installed = row.layouts;
    EXPECT_EQ(controller->warm_languages(), row.expected) << row.forced.toStdString();
  }
}

TEST_F(WarmTest, WarmModesFollowTheGlobalModeAndRememberedApps) {
  serve_tokens();
  build();
  controller->settings.cleanup_mode = "smart";
  controller->apps->set("mail.exe", {{"cleanup_mode", "exact"}});
  EXPECT_EQ(controller->warm_modes(), (QStringList{"SMART", "VERBATIM"}));
  EXPECT_EQ(controller->warm_plan().primary, "SMART");
  controller->settings.app_memory = false;
  EXPECT_EQ(controller->warm_modes(), QStringList{"SMART"});
  controller->settings.app_memory = true;
  controller->settings.cleanup_mode = "exact";
  controller->apps->set("mail.exe", {{"cleanup_mode", "raw"}});
  EXPECT_EQ(controller->warm_modes(), QStringList{"VERBATIM"});
}

TEST_F(WarmTest, TheFirstAccountDetailsWarmEveryLanguageForThePrimaryModeAndTheFirstForOthers) {
  serve_tokens();
  installed = {US, HEBREW, GERMAN};
  customize = [this, inner = customize](ControllerOptions& options) {
    inner(options);
    options.app_memory = std::make_shared<records::AppMemory>(data.file("apps.json"));
    options.app_memory->set("mail.exe", {{"cleanup_mode", "exact"}});
  };
  build_ready();
  std::vector<QString> keys;
  for (const QJsonObject& body : mints()) keys.push_back(body["language"].toString() + "/" + body["mode"].toString());
  EXPECT_EQ(keys, (std::vector<QString>{"en-US/SMART", "he-IL/SMART", "de-DE/SMART", "en-US/VERBATIM"}));
  // Everything is warm: another warm starts no job.
  const int jobs = controller->warm_jobs_started;
  controller->warm_tokens();
  EXPECT_EQ(controller->warm_jobs_started, jobs);
  EXPECT_TRUE(controller->backend->take("he-IL", "SMART").has_value());
  EXPECT_TRUE(controller->backend->take("en-US", "VERBATIM").has_value());
  EXPECT_FALSE(controller->backend->take("he-IL", "VERBATIM").has_value());
}

TEST_F(WarmTest, AWordListRefusedOnTheSecondPairMintsTheRestWithoutTermsUntilTheListChanges) {
  serve_tokens(/*refuse=*/2);
  installed = {US, HEBREW, GERMAN};
  build();
  controller->vocabulary->add("Vesk", "manual");
  ASSERT_TRUE(until([&] { return controller->_account_confirmed; }));
  ASSERT_TRUE(until([&] { return idle() && minted.load() == 3; }));

  const std::vector<QJsonObject> bodies = mints();
  ASSERT_EQ(bodies.size(), 4u);                          // the refused one was minted again without
  EXPECT_TRUE(bodies[0].contains("vocabulary"));         // en-US with the list
  EXPECT_TRUE(bodies[1].contains("vocabulary"));         // he-IL refused ...
  EXPECT_FALSE(bodies[2].contains("vocabulary"));        // ... and minted without
  EXPECT_FALSE(bodies[3].contains("vocabulary"));        // de-DE without, after the fall-back
  EXPECT_TRUE(logged("vocab: mint fell back language=he-IL"));
  EXPECT_TRUE(controller->vocabulary_terms().isEmpty());
  EXPECT_EQ(controller->vocabulary_digest(), "");
  EXPECT_TRUE(controller->backend->take("de-DE", "SMART", "").has_value());

  // A new term: the re-warm 2 s later offers the list again.
  controller->vocabulary->add("Quillan", "manual");
  timers->advance(2.0);
  EXPECT_EQ(controller->vocabulary_terms(), (QStringList{"Vesk", "Quillan"}));
  ASSERT_TRUE(until([&] { return idle(); }));
  EXPECT_TRUE(mints().back().contains("vocabulary"));
}

TEST_F(WarmTest, TwentyEditsLeadToOneReWarmTwoSecondsAfterTheLast) {
  serve_tokens();
  build_ready();
  const int jobs = controller->warm_jobs_started;
  for (int i = 0; i < 20; ++i) {
    controller->vocabulary->add(QStringLiteral("Term%1").arg(i), "manual");
    timers->advance(0.5);
  }
  EXPECT_EQ(controller->warm_jobs_started, jobs);
  // A return from idle while the re-warm waits mints nothing.
  controller->warm_returned("activity");
  EXPECT_TRUE(logged("warm: trigger=activity minted=0"));
  EXPECT_EQ(controller->warm_jobs_started, jobs);
  timers->advance(1.4);  // 1.9 s after the last edit
  EXPECT_EQ(controller->warm_jobs_started, jobs);
  timers->advance(0.2);
  EXPECT_EQ(controller->warm_jobs_started, jobs + 1);
  EXPECT_TRUE(logged("vocab: terms=20 digest="));
}

TEST_F(WarmTest, ASignOutWhileAJobMintsStoresNothingAndASecondIdenticalJobIsNeverStarted) {
  serve_tokens();
  installed = {US, HEBREW};
  hold = true;
  build();
  ASSERT_TRUE(until([&] { return controller->_account_confirmed && backend_server.request_count() >= 2; }));
  const int jobs = controller->warm_jobs_started;
  controller->warm_tokens();  // the same (generation, digest, plan) is running
  EXPECT_EQ(controller->warm_jobs_started, jobs);

  controller->sign_out();
  hold = false;
  ASSERT_TRUE(until([&] { return idle(); }));
  EXPECT_FALSE(controller->backend->take("en-US", "SMART").has_value());
  EXPECT_FALSE(controller->backend->take("he-IL", "SMART").has_value());
  EXPECT_LE(mints().size(), 1u);  // the job ended at its first check after the sign-out
}

TEST_F(WarmTest, APlanChangedWhileAJobRunsStoresNothingMoreOfTheOldJob) {
  serve_tokens();
  installed = {US, HEBREW};
  hold = true;
  build();
  ASSERT_TRUE(until([&] { return controller->_account_confirmed && backend_server.request_count() >= 2; }));
  controller->settings.cleanup_mode = "exact";
  controller->apply_settings();  // the plan differs: a new job for VERBATIM
  hold = false;
  ASSERT_TRUE(until([&] { return idle(); }));
  EXPECT_FALSE(controller->backend->take("he-IL", "SMART").has_value());
  EXPECT_TRUE(controller->backend->take("en-US", "VERBATIM").has_value());
  EXPECT_TRUE(controller->backend->take("he-IL", "VERBATIM").has_value());
}

TEST_F(WarmTest, NotReadyMintsNothingAndTheTriggerIsLogged) {
  serve_tokens();
  build(false);
  controller->warm_returned("resume");
  EXPECT_TRUE(logged("warm: trigger=resume minted=0"));
  EXPECT_EQ(controller->warm_jobs_started, 0);
  EXPECT_TRUE(mints().empty());
}

TEST_F(WarmTest, ThePreConnectionIsInertWithItsSwitchOff) {
  serve_tokens();
  build_ready();
  ASSERT_NE(controller->preconnect, nullptr);
  EXPECT_EQ(controller->preconnect->enabled(), features::PRECONNECT);
  if (!features::PRECONNECT) {
    controller->preconnect_next();
    EXPECT_FALSE(controller->_preconnect_requested);
    controller->open_preconnect();
    EXPECT_TRUE(controller->backend->take("en-US", "SMART").has_value());  // nothing was taken for it
  }
}

TEST_F(WarmTest, AForcedOnPreConnectionOpensWithAWarmTokenAndReportsItCancelledWhenDiscarded) {
  serve_tokens();
  serve({});
  customize = [this, inner = customize](ControllerOptions& options) {
    inner(options);
    options.flows.preconnect = true;
  };
  build_ready();
  ASSERT_TRUE(controller->preconnect->enabled());
  controller->warm_returned("unlock");
  EXPECT_TRUE(controller->_preconnect_requested);
  timers->advance(0.25);
  EXPECT_FALSE(controller->_preconnect_requested);
  EXPECT_TRUE(controller->preconnect->occupied());
  EXPECT_FALSE(controller->backend->take("en-US", "SMART").has_value());  // the socket holds it

  controller->discard_preconnect();
  ASSERT_TRUE(until([&] { return !finish_reports().empty(); }));
  EXPECT_EQ(QJsonDocument::fromJson(QByteArray::fromStdString(finish_reports()[0].body)).object()["status"].toString(),
            "cancelled");
}

}  // namespace
}  // namespace vesk::app::testing
