// One task-loop cycle with instant collaborators (a scripted window, hosted answers from a transport
// that replies at once: no network, no waits), and the application catalogue at its full bounds:
// four App Paths views of 512 keys and 1,024 packages, on the simulated registry and file view.
#include "assistant/applications.h"
#include "assistant/runner.h"

#include "platform/sim/applications.h"
#include "platform/sim/install.h"

#include <benchmark/benchmark.h>

#include <QTemporaryDir>

namespace {

using namespace vesk::assistant;
using vesk::json::Json;

// Times two things without a network or real waiting: a complete run of the task loop, and a scan
// of the installed applications. In the first, a lambda stands in for the server and answers the
// planner and the selector, the chosen action changes the scripted window, and the next
// observation reads the changed value back. The clock, session and client last for the whole
// benchmark, while the window, registry, executor, planner and runner are built again inside the
// timed loop. The second fills a simulated desktop beforehand and times just the catalogue call.
class InstantClock : public vesk::Clock {
 public:
  double monotonic() const override { return now_; }
  double wall() const override { return 1.7e9; }
  // Moves the reading forward instead of blocking, so a wait costs no real time yet still shows as
  // elapsed. The method is const, which is why the field is mutable.
  void sleep(double seconds) const override { now_ += seconds; }

 private:
  mutable double now_ = 10.0;
};

// A window whose field takes the text it is given.
class InstantWindow : public ToolAdapter {
 public:
  Target target{3, 30, 1.7e9};
  std::string value = "old";
  std::int64_t generation = 1;
  int looks = 0;
  // Each look gets a new id (l1, l2, ...) and reports the value as it is now, so a look taken
  // after perform shows the new text.
  Observation observe(const Target&, const CancelTokenPtr&) override {
    return Observation("l" + std::to_string(++looks), generation, target, 10.0, Json::array({0, 0, 10, 10}), 96,
                       Json{{"foreground", true},
                            {"controls", {{{"id", "f"}, {"name", "Field"}, {"value", value}, {"operations", {"set_value"}}}}}});
  }
  void perform(const Action& a, const Observation&, const CancelTokenPtr&) override {
    value = a.args().at("text").get<std::string>();
  }
  // Passes only when the field in the later observation holds exactly the text the action asked
  // for; the earlier observation plays no part.
  bool verify(const Action& a, const Observation&, const Observation& after) override {
    return after.facts().at("controls")[0]["value"] == a.args().at("text");
  }
};

void BM_OneCycle(benchmark::State& state) {
  // Captured by reference and raised only for an opening reply, so the texts run v1, v2, v3 across
  // iterations and never equal the window's starting value.
  int n = 0;
  // Each run is one action cycle and one "ask" cycle; the hosted answers come from memory.
  vesk::service::Transport transport = [&n](const QString&, const QString&, const vesk::service::Headers&,
                                            const std::optional<Json>& body, double, bool) {
    vesk::service::Reply reply;
    reply.status = 200;
    // An empty history marks the first request of a run, which gets one candidate and the choice
    // a0. Once the history has an entry, the answer is ask with no candidates, and that ends the
    // run.
    const bool first = body && body->at("history").empty();
    reply.body = first ? Json{{"candidates", {{{"tool", "ui.set_value"},
                                                {"args", {{"element", "f"}, {"text", "v" + std::to_string(++n)}}},
                                                {"expected", Json::object()}}}},
                              {"choice", "a0"}}
                       : Json{{"candidates", Json::array()}, {"choice", "ask"}};
    return reply;
  };
  auto client = std::make_shared<vesk::service::backend::Backend>(
      "https://backend.invalid/", "key",
      [] { return std::optional<vesk::service::account::Session>(vesk::service::account::Session{"a", "r", 1e12, ""}); },
      transport, HOSTED_TIMEOUT);
  auto clock = std::make_shared<InstantClock>();
  auto session = std::make_shared<Session>(clock);
  for (auto _ : state) {
    // Each iteration opens its own generation; the window, the grant, the run and its token all
    // receive this one number.
    const std::int64_t generation = session->start("write");
    auto window = std::make_shared<InstantWindow>();
    window->generation = generation;
    auto registry = std::make_shared<ToolRegistry>();
    registry->register_(Tool{"ui.set_value", Schema{{"element", Field::text(160)}, {"text", Field::text()}}, Schema{}, window, "edit"});
    auto executor = std::make_shared<Executor>(session, registry, std::make_shared<ObservationStore>(),
                                               std::make_shared<Policy>());
    // The grant names the same "edit" that the tool was registered with, for this generation and
    // target.
    executor->policy()->grant(generation, window->target, {"edit"});
    auto planner = std::make_shared<CandidatePlanner>(registry, std::vector<std::string>{"ui.set_value"},
                                                      std::make_shared<HostedProposals>(client));
    Runner runner(session, Surface{window->target, window, executor, planner}, std::make_shared<HostedSelector>(client),
                  std::make_shared<GoalVerifier>(HostedReview(client)));
    const RunResult r = runner.run("write", window->target, generation, session->token(generation));
    // Ending on the ask is the expected result. Any other reason means the cycles did not go as
    // scripted, so the timing is reported as an error.
    if (r.reason != "selector_needs_information") state.SkipWithError(("unexpected end: " + r.reason).c_str());
  }
  state.SetLabel("two cycles per iteration: one action, one choice");
}
BENCHMARK(BM_OneCycle)->Unit(benchmark::kMillisecond);

void BM_FullCatalogue(benchmark::State& state) {
  // Declared first and so destroyed last, after the desktop objects that were given a path inside
  // it.
  QTemporaryDir dir;
  auto desk = vesk::sim::Desktop::create();
  vesk::sim::install_desktop(desk);
  auto apps = vesk::sim::install_applications(desk, dir.filePath("windows"));
  using vesk::os::RegistryHive;
  using vesk::os::RegistryView;
  // Keeps counting across the four views so that no name repeats: the first view holds tool0 to
  // tool511, the last ends at tool2047.
  int n = 0;
  for (RegistryHive hive : {RegistryHive::CurrentUser, RegistryHive::LocalMachine})
    for (RegistryView view : {RegistryView::Key64, RegistryView::Key32})
      for (int i = 0; i < 512; ++i, ++n) {
        const QString exe = QString("C:\\Apps\\A%1\\tool%1.exe").arg(n);
        apps->write_file(exe, "MZ");
        apps->set_value(hive, view, APP_PATHS + QString("\\tool%1.exe").arg(n), "", vesk::os::REG_SZ, exe);
      }
  for (int i = 0; i < 1024; ++i) {
    const QString root = QString("C:\\Packs\\P%1").arg(i);
    apps->write_file(root + "\\app.exe", "MZ");
    // The manifest names app.exe relative to the package root, where it was just written. Package
    // 5 gets the alias pack5.exe, which cannot collide with the tool names.
    apps->write_file(root + "\\AppxManifest.xml",
                     QString("<Package><Applications><Application Executable=\"app.exe\"><Extensions>"
                             "<Extension Category=\"windows.appExecutionAlias\"><ExecutionAlias Alias=\"pack%1.exe\"/>"
                             "</Extension></Extensions></Application></Applications></Package>")
                         .arg(i)
                         .toUtf8());
    apps->set_value(RegistryHive::CurrentUser, RegistryView::Key64, PACKAGE_KEY + QString("\\P%1").arg(i),
                    "PackageRootFolder", vesk::os::REG_SZ, root);
  }
  std::size_t count = 0;
  // The size from the last pass is shown as a counter, so a change in the number of entries found
  // is visible beside the time.
  for (auto _ : state) count = installed_applications().size();
  state.counters["entries"] = static_cast<double>(count);
}
BENCHMARK(BM_FullCatalogue)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
