// The app-health runtime over the real backend client and the in-process HTTPS server, with manual
// timers: the first-run default, the first report at 20 s and then daily, what an accepted or refused
// report leaves, sharing turned off in flight, linking, and a worker thread's failure recording its
// site. With the build switch off it reads the file once and does nothing else.

#include "tour/app_health_runtime.h"

#include "core/crash_log.h"
#include "core/features.h"
#include "core/log.h"
#include "platform/os/installed.h"
#include "platform/sim/system_info.h"
#include "service/http.h"
#include "support/https_server.h"
#include "support/manual_tasks.h"
#include "support/temp_dir.h"
#include "support/test_ca.h"

#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

#include <deque>
#include <mutex>
#include <thread>

namespace vesk::tour::health {
namespace {

using json::Json;

// Joins the runtime to the real backend client and a local HTTPS server, while the test decides
// when time passes and when reports run. A due report only lands in `jobs`; run_jobs() then sends
// it, and the outcome is read from the server's requests, install.json, the settings and the
// captured log.
class HealthRuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log::open(data.file("vesk.log"));
    // Log lines can come from the threads run_jobs() starts, so the list is guarded by a mutex
    // here and in logged().
    observer = log::add_observer([this](log::Level, const QString& line) {
      std::lock_guard lock(log_mutex);
      logs << line;
    });
    sim::SimSystemInfo::Values system;
    // Region US with fresh settings is what makes sharing start switched on in the tests that call
    // build(fresh()); the build number reappears in the expected report.
    system.region = "US";
    system.build = "22631";
    sim::install_system_info(system);
  }
  void TearDown() override {
    // The runtime goes first, while the log and the simulated system information it was built with
    // are still in place. The observer captures `this`, so it must be removed before the fixture
    // is destroyed.
    runtime.reset();
    log::remove_observer(observer);
    log::close();
    os::install<os::SystemInfo>(nullptr);
  }

  // Starts a runtime from the given settings. They are kept in the fixture's own member because
  // the tests read the runtime's first-run choice back from there.
  void build(records::Settings start) {
    settings = start;
    service::http::ClientOptions client;
    client.ca_bundle = test::TestCa::shared().ca_path_utf8();
    // A signed-in session is always on offer, so a report without an Authorization header shows
    // that the token was left out, not that there was none.
    backend = std::make_shared<service::backend::Backend>(
        QString::fromStdString(server.base_url()), QStringLiteral("anon-key"),
        [] { return std::optional<service::account::Session>(service::account::Session{"access-1", "r", 4e9, "o@example.com"}); },
        [this, inner = service::transport_over(std::make_shared<service::http::Client>(client))](
            const QString& method, const QString& url, const service::Headers& headers,
            const std::optional<Json>& body, double timeout, bool form) {
          ping_timeout = timeout;  // the time-out each request was sent with
          return inner(method, url, headers, body, timeout, form);
        });
    HealthRuntime::Options options;
    options.scheduler = timers;
    options.clock = clock;
    options.version = "0.2.11";
    // The runner only queues the job with its completion, which lets a test change something
    // between the two, such as turning sharing off.
    runtime = std::make_unique<HealthRuntime>(
        settings, backend, [this](HealthJob job, HealthDone done) { jobs.push_back({std::move(job), std::move(done)}); },
        nullptr, options);
  }
  // Runs the waiting report jobs, each on a thread of its own with its completion there.
  void run_jobs() {
    // Each pair leaves the queue before it runs, so a job queued by a completion is run by the
    // same loop. Joining every thread keeps the jobs in order and the queue free of concurrent
    // use. A job that throws completes with no value and an error text.
    while (!jobs.empty()) {
      auto [job, done] = std::move(jobs.front());
      jobs.pop_front();
      std::thread([job, done] {
        try {
          done(job(), QString());
        } catch (const std::exception&) {
          done(std::nullopt, QStringLiteral("The service is unavailable. Try again."));
        }
      }).join();
    }
  }
  std::vector<test::RecordedRequest> pings() const {
    std::vector<test::RecordedRequest> out;
    for (const auto& r : server.requests())
      if (r.path == "/functions/v1/app-ping") out.push_back(r);
    return out;
  }
  Json body(const test::RecordedRequest& r) const { return Json::parse(r.body); }
  // Reads the file afresh on each call, so checks see what was really written and not the
  // runtime's memory.
  Json on_disk() const { return json::read_file(data.file("install.json")).value_or(Json()); }
  bool logged(const QString& part) {
    std::lock_guard lock(log_mutex);
    for (const QString& line : logs)
      if (line.contains(part)) return true;
    return false;
  }
  static records::Settings fresh() { return records::Settings::fresh(); }

  // Members are destroyed in reverse order, so the data folder, declared first, outlasts
  // everything that may write into it. The clock must likewise stand before the timers, whose
  // initializer uses it.
  test::TempDataDir data;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<test::ManualTasks<ManualClock>> timers = std::make_shared<test::ManualTasks<ManualClock>>(clock);
  test::HttpsServer server;
  records::Settings settings;
  std::shared_ptr<service::backend::Backend> backend;
  std::unique_ptr<HealthRuntime> runtime;
  std::deque<std::pair<HealthJob, HealthDone>> jobs;
  std::atomic<double> ping_timeout{0.0};
  std::mutex log_mutex;
  QStringList logs;
  int observer = 0;
};

// This has to be a macro: GTEST_SKIP returns from the function it stands in, so inside a helper it
// would leave only the helper and the test would run on.
#define SWITCH_ON()                                                           \
  if (!features::APP_HEALTH_AVAILABLE) GTEST_SKIP() << "app health is built in only with its switch on"

TEST_F(HealthRuntimeTest, FirstRunDefaultByInstallationAndRegion) {
  SWITCH_ON();
  struct Case {
    bool fresh_install;
    std::optional<QString> region;
    bool sharing;
  };
  // Of these five cases only the fresh installation in US shares; an older installation there,
  // another region, an unknown one or none at all leaves sharing off.
  for (const Case& c : std::vector<Case>{{true, "US", true}, {false, "US", false}, {true, "DE", false},
                                         {true, std::nullopt, false}, {true, "ZZ", false}}) {
    sim::SimSystemInfo::Values system;
    if (c.region) system.region = *c.region; else system.geo_function = false;
    sim::install_system_info(system);
    // The sharing case writes an install_id, which would otherwise still be on disk when the next
    // case expects none.
    QFile::remove(data.file("install.json"));
    records::Settings start = c.fresh_install ? fresh() : records::Settings{};
    build(start);
    EXPECT_EQ(runtime->sharing(), c.sharing) << c.region.value_or("none").toStdString();
    // The choice counts as made even when the answer was no.
    EXPECT_TRUE(settings.app_health_choice_made);
    EXPECT_EQ(records::Settings::load().share_app_health, c.sharing);
    EXPECT_EQ(runtime->state()->enabled(), c.sharing);
    EXPECT_EQ(on_disk().contains("install_id"), c.sharing);
    runtime->close();
    runtime.reset();
  }
}

TEST_F(HealthRuntimeTest, ReportsAtTwentySecondsThenDailyAndOnly204Counts) {
  SWITCH_ON();
  std::atomic<int> answers{0};
  server.route("POST", "/functions/v1/app-ping", [&](test::Exchange& exchange) {
    exchange.respond(answers++ == 0 ? 500 : 204, "");
  });
  build(fresh());
  ASSERT_TRUE(runtime->sharing());
  const QString id = *runtime->state()->install_id();
  runtime->count("dictation_inserted");
  // Two phases of the same reading, number 7, must count as one start and one vision fallback, as
  // the expected report shows.
  runtime->reader_phase("buffering", 7, true);
  runtime->reader_phase("reading", 7, true);
  timers->advance(19.9);
  EXPECT_TRUE(jobs.empty());
  timers->advance(0.1);
  run_jobs();
  ASSERT_EQ(pings().size(), 1u);
  const auto first = pings()[0];
  EXPECT_EQ(first.header("apikey"), "anon-key");
  EXPECT_FALSE(first.has_header("Authorization")) << "a report is never tied to the account";
  EXPECT_EQ(ping_timeout.load(), 3.0);
  // Comparing the whole text also fails on any additional field, so a report can carry nothing
  // beyond these.
  EXPECT_EQ(body(first).dump(), Json::parse(R"({"install_id":")" + id.toStdString() + R"(","seq":1,"app_version":"0.2.11",
      "windows_build":"22631","counts":{"dictation_inserted":1,"reader_started":1,"reader_vision_fallback":1},
      "crash_sites":{}})").dump());
  // Refused with 500: everything stays for the next report.
  EXPECT_TRUE(logged("health: report not sent"));
  EXPECT_EQ(on_disk()["counts"]["dictation_inserted"], 1);
  // The number is used up by the attempt, not by its success: the refused report was 1 and the
  // next one is 2.
  EXPECT_EQ(on_disk()["seq"], 1);

  runtime->count("dictation_cancelled");
  // The daily report is counted from the start, not from the first report: 20 + 86379 gives 86399
  // s with nothing due, and one more second reaches 86400.
  timers->advance(86400.0 - 20.0 - 1.0);
  EXPECT_TRUE(jobs.empty());
  timers->advance(1.0);
  run_jobs();
  ASSERT_EQ(pings().size(), 2u);
  const Json second = body(pings()[1]);
  EXPECT_EQ(second["seq"], 2);
  EXPECT_EQ(second["counts"]["dictation_cancelled"], 1);
  // Carried over from the refused report, not counted again.
  EXPECT_EQ(second["counts"]["dictation_inserted"], 1);
  // Accepted with 204: what was reported is gone and the time recorded.
  EXPECT_EQ(on_disk()["counts"], Json::object());
  EXPECT_TRUE(runtime->state()->last_ping().endsWith("+00:00"));
  timers->advance(86400.0);
  EXPECT_EQ(jobs.size(), 1u) << "one report a day";
}

TEST_F(HealthRuntimeTest, SharingTurnedOffInFlightKeepsNoId) {
  SWITCH_ON();
  server.reply("POST", "/functions/v1/app-ping", 204, "");
  build(fresh());
  runtime->count("dictation_inserted");
  runtime->ping();
  ASSERT_EQ(jobs.size(), 1u);
  // The report is already queued at this point, so it still reaches the server; its 204 must not
  // bring the removed id back.
  runtime->set_sharing(false);
  EXPECT_FALSE(records::Settings::load().share_app_health);
  run_jobs();
  EXPECT_EQ(pings().size(), 1u);
  EXPECT_FALSE(on_disk().contains("install_id"));
  EXPECT_FALSE(runtime->state()->enabled());
  // Nothing is counted or sent while sharing is off.
  runtime->count("dictation_inserted");
  runtime->ping();
  EXPECT_TRUE(jobs.empty());
  EXPECT_EQ(runtime->link_id(), std::nullopt);
  // On again: a fresh id that needs a link.
  runtime->set_sharing(true);
  const std::optional<QString> offered = runtime->link_id();
  ASSERT_TRUE(offered);
  runtime->linked(*offered);
  EXPECT_EQ(runtime->link_id(), std::nullopt);
  EXPECT_TRUE(on_disk()["linked"].get<bool>());
  // A deleted account means a new id.
  runtime->account_deleted();
  EXPECT_NE(runtime->state()->install_id(), offered);
  EXPECT_TRUE(runtime->link_id().has_value());
}

TEST_F(HealthRuntimeTest, AFailureOnAWorkerThreadRecordsItsSiteAndCloseEndsTheRun) {
  SWITCH_ON();
  build(fresh());
  std::thread worker([this] {
    try {
      // An unknown code makes count() throw, which gives the worker a failure whose site lies in
      // tour.app_health.
      runtime->state()->count(QStringLiteral("not_a_code"));  // raised inside the program's own code
    } catch (...) {
      crash_log::handle_thread_failure(QStringLiteral("Vesk test worker"), std::current_exception());
    }
  });
  worker.join();
  const auto sites = runtime->state()->crash_sites();
  ASSERT_EQ(sites.size(), 1u);
  EXPECT_TRUE(sites[0].first.startsWith("tour.app_health:")) << sites[0].first.toStdString();
  EXPECT_EQ(on_disk()["counts"]["error"], 1);
  // The running mark stays true on disk until close() clears it.
  EXPECT_TRUE(on_disk()["running"].get<bool>());
  runtime->close();
  EXPECT_FALSE(on_disk()["running"].get<bool>());
  EXPECT_FALSE(runtime->listening());
  // After closing, the timers report nothing.
  timers->advance(86400.0 * 2);
  EXPECT_TRUE(jobs.empty());
}

TEST_F(HealthRuntimeTest, WithTheSwitchOffNothingIsWritten) {
  if (features::APP_HEALTH_AVAILABLE) GTEST_SKIP() << "the switch is on in this build";
  test::write_bytes(data.file("download-tag.txt"), "ABCDEFGH");
  // Fresh settings in region US would turn sharing on in a build with the switch, so here only the
  // switch holds it back.
  build(fresh());
  EXPECT_FALSE(runtime->sharing());
  EXPECT_FALSE(runtime->timers_started());
  EXPECT_FALSE(runtime->listening());
  // From here each call would count, send or save something with the switch on; the checks below
  // expect no job, no request and neither file.
  runtime->set_sharing(true);
  runtime->count("dictation_inserted");
  runtime->reader_phase("reading", 1, false);
  runtime->ping();
  EXPECT_EQ(runtime->link_id(), std::nullopt);
  timers->advance(86400.0 * 2);
  runtime->close();
  EXPECT_TRUE(jobs.empty());
  EXPECT_FALSE(settings.share_app_health);
  EXPECT_FALSE(QFileInfo::exists(data.file("settings.json")));
  EXPECT_FALSE(QFileInfo::exists(data.file("install.json")));
  EXPECT_TRUE(QFileInfo::exists(data.file("download-tag.txt"))) << "the tag waits for a build that reports";
  EXPECT_TRUE(pings().empty());
}

}  // namespace
}  // namespace vesk::tour::health
