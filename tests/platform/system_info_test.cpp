// The system's description and home region as a scene sets them, and as the boundary reads them.

#include "platform/os/installed.h"
#include "platform/sim/desktop.h"
#include "platform/sim/scene.h"
#include "platform/sim/system_info.h"
#include "platform/system_info.h"

#include <gtest/gtest.h>

namespace vesk::sim {
namespace {

// Each case loads a scene into a fresh simulation, installs it and reads it back through the
// platform functions. Text comes back as written, in its own case, and a positive number as its
// digits, so 244 gives "244".
TEST(SystemInfoScene, HomeRegionAnswersAndDescription) {
  struct Case {
    json::Json system;
    // An empty optional means the boundary has no region to report, as for 0, -1, null and the
    // 26-letter name, which does not fit 16 units.
    std::optional<QString> region;
  };
  // The first case has no home_region key and still answers "US", the simulation's own default. An
  // explicit null differs from a missing key and gives no region.
  const std::vector<Case> cases = {
      {json::Json::object(), "US"},
      {{{"home_region", "de"}}, "de"},
      {{{"home_region", 244}}, "244"},
      {{{"home_region", 0}}, std::nullopt},
      {{{"home_region", -1}}, std::nullopt},
      {{{"home_region", nullptr}}, std::nullopt},
      {{{"home_region", "ABCDEFGHIJKLMNOPQRSTUVWXYZ"}}, std::nullopt},  // more than the 16-unit buffer holds
  };
  for (const Case& c : cases) {
    auto info = std::make_shared<SimSystemInfo>();
    info->load_scene(json::Json{{"system", c.system}});
    os::install<os::SystemInfo>(info);
    EXPECT_EQ(platform::user_default_geo_name(), c.region) << c.system.dump();
  }
  auto info = std::make_shared<SimSystemInfo>();
  info->load_scene(json::Json{{"system", {{"os_name", "Windows"}, {"os_release", "10"}, {"os_version", "10.0.19045"},
                                          {"build_number", "19045"}}}});
  os::install<os::SystemInfo>(info);
  const platform::SystemDetails details = platform::system_details();
  EXPECT_EQ(details.system, "Windows");
  EXPECT_EQ(details.release, "10");
  EXPECT_EQ(details.version, "10.0.19045");
  EXPECT_EQ(platform::build_number(), "19045");
  // A truth value as region, an unknown key, a number as os_name and a system entry that is no
  // object are each rejected with SceneError while loading.
  for (const json::Json& bad : {json::Json{{"system", {{"home_region", true}}}}, json::Json{{"system", {{"colour", "x"}}}},
                                json::Json{{"system", {{"os_name", 3}}}}, json::Json{{"system", 3}}})
    EXPECT_THROW(SimSystemInfo().load_scene(bad), SceneError) << bad.dump();
  // With nothing installed, both reads return an empty optional instead of failing.
  os::install<os::SystemInfo>(nullptr);
  EXPECT_EQ(platform::user_default_geo_name(), std::nullopt);
  EXPECT_EQ(platform::build_number(), std::nullopt);
}

TEST(SystemInfoScene, TheDesktopSceneLeavesTheSystemKeyToItsOwnSimulation) {
  // The desktop's loader must accept a scene that also carries the system key, so one scene can
  // describe both simulations.
  auto desktop = Desktop::create();
  EXPECT_NO_THROW(load_scene(*desktop, json::Json{{"system", {{"home_region", "GB"}}}}));
}

}  // namespace
}  // namespace vesk::sim
