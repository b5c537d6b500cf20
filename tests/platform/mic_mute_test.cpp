/*
 * Runs microphone_muted against simulated audio endpoints and compares its optional answer: true
 * or false is the endpoint's mute flag, while nullopt means no single usable endpoint could be
 * read. Each test fills a fresh simulation with endpoints, then varies the default, the name asked
 * for, the failing operation or the calling thread. The simulation also counts enumerators, COM
 * set-ups and unfreed property values, so resource use is checked along with the answers.
 */
#include "platform/mic_mute.h"

#include "platform/os/installed.h"
#include "platform/sim/audio_endpoints.h"

#include <gtest/gtest.h>

#include <thread>

namespace vesk::platform {
namespace {

using sim::AudioEndpoint;

class MicMuteTest : public ::testing::Test {
 protected:
  void SetUp() override { endpoints = sim::install_audio_endpoints(); }
  // Runs after each test, so values read on failing paths must be freed too. The count is taken
  // from the fixture's own pointer, which outlives the uninstall below.
  void TearDown() override {
    EXPECT_EQ(endpoints->values_outstanding(), 0) << "every property value is freed";
    os::install<os::AudioEndpoints>(nullptr);
  }
  std::shared_ptr<sim::AudioEndpoints> endpoints;
};

TEST_F(MicMuteTest, TheDefaultCaptureEndpointAnswersWithItsFlag) {
  EXPECT_EQ(microphone_muted(), std::nullopt);  // no default endpoint
  endpoints->add(AudioEndpoint{"speakers", "Speakers", os::VT_LPWSTR, os::FLOW_RENDER});
  endpoints->add(AudioEndpoint{"mic", "Microphone Array"});
  endpoints->set_default("speakers");
  EXPECT_EQ(microphone_muted(), std::nullopt);  // only a render endpoint
  endpoints->set_default("mic");
  EXPECT_EQ(microphone_muted(), false);
  endpoints->set_muted("mic", true);  // muted in the Sound settings, whatever the samples show
  EXPECT_EQ(microphone_muted(""), true);
  // The endpoint is still the default and still muted, so nullopt here comes from its state alone.
  endpoints->set_state("mic", os::DEVICE_STATE_UNPLUGGED);
  EXPECT_EQ(microphone_muted(), std::nullopt);
}

TEST_F(MicMuteTest, ANameMatchesExactlyOneActiveCaptureEndpoint) {
  endpoints->add(AudioEndpoint{"a", "Headset Microphone", os::VT_LPWSTR, os::FLOW_CAPTURE, os::DEVICE_STATE_ACTIVE, true});
  endpoints->add(AudioEndpoint{"b", "USB Microphone"});
  endpoints->add(AudioEndpoint{"c", "Twin"});
  endpoints->add(AudioEndpoint{"d", "Twin"});
  endpoints->add(AudioEndpoint{"e", "Unplugged", os::VT_LPWSTR, os::FLOW_CAPTURE, os::DEVICE_STATE_UNPLUGGED});
  endpoints->add(AudioEndpoint{"f", "Narrow name", os::VT_LPSTR});
  endpoints->add(AudioEndpoint{"g", "Line Out", os::VT_LPWSTR, os::FLOW_RENDER});
  // The default is active and unmuted: falling back to it for an unmatched name would give false,
  // not the expected nullopt.
  endpoints->set_default("b");

  struct Case {
    QString name;
    std::optional<bool> expected;
  };
  const std::vector<Case> cases = {
      {"Headset Microphone", true},
      {"USB Microphone", false},
      {"usb microphone", std::nullopt},  // compared exactly
      {"USB Microphone ", std::nullopt},
      {"Twin", std::nullopt},             // two matches: cannot say which
      {"Unplugged", std::nullopt},        // not active
      {"Narrow name", std::nullopt},      // the name is not stored as a wide string
      {"Line Out", std::nullopt},         // not a capture endpoint
      {"Missing", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(microphone_muted(c.name), c.expected) << c.name.toStdString();
  // One enumerator per call, nothing kept between calls.
  EXPECT_EQ(endpoints->enumerators_created(), static_cast<int>(cases.size()));
}

TEST_F(MicMuteTest, AnyFailureOnTheWayAnswersNothing) {
  endpoints->add(AudioEndpoint{"mic", "Desk Mic", os::VT_LPWSTR, os::FLOW_CAPTURE, os::DEVICE_STATE_ACTIVE, true});
  endpoints->set_default("mic");
  // Both lookups answer true first, so a later nullopt can only come from the failure set up for
  // it.
  ASSERT_EQ(microphone_muted("Desk Mic"), true);
  ASSERT_EQ(microphone_muted(), true);
  for (const char* operation : {"CoCreateInstance", "EnumAudioEndpoints", "GetCount", "Item", "OpenPropertyStore",
                                "GetValue", "Activate", "GetMute"}) {
    endpoints->fail(operation, os::HR_E_FAIL);
    EXPECT_EQ(microphone_muted("Desk Mic"), std::nullopt) << operation;
    // Clears the failure so that the next operation is tested alone.
    endpoints->fail(operation, os::HR_OK);
  }
  endpoints->fail("GetDefaultAudioEndpoint", os::HR_E_NOTFOUND);
  EXPECT_EQ(microphone_muted(), std::nullopt);
  EXPECT_EQ(microphone_muted("Desk Mic"), true);  // naming it does not need the default
  // The fixture's pointer keeps the simulation and its endpoints alive while nothing is installed.
  os::install<os::AudioEndpoints>(nullptr);
  EXPECT_EQ(microphone_muted(), std::nullopt);
  os::install<os::AudioEndpoints>(endpoints);
}

TEST_F(MicMuteTest, EachThreadSetsUpComOnceAndAnotherApartmentIsNoObstacle) {
  endpoints->add(AudioEndpoint{"mic", "Desk Mic"});
  endpoints->set_default("mic");
  // COM returns this when the thread already belongs to another kind of apartment; the mute flag
  // must still be readable.
  endpoints->set_co_initialize_result(os::HR_RPC_CHANGED_MODE);
  const int before = endpoints->co_initialize_calls();
  // A new thread has had no COM set-up, whatever earlier tests did on the main one. Its three
  // calls add one to the count, and the second thread adds one more. Joining first makes the count
  // final before it is read.
  std::thread([&] {
    EXPECT_EQ(microphone_muted(), false);
    EXPECT_EQ(microphone_muted(), false);
    EXPECT_EQ(microphone_muted("Desk Mic"), false);
  }).join();
  EXPECT_EQ(endpoints->co_initialize_calls(), before + 1);
  std::thread([&] { EXPECT_EQ(microphone_muted(), false); }).join();
  EXPECT_EQ(endpoints->co_initialize_calls(), before + 2);
}

}  // namespace
}  // namespace vesk::platform
