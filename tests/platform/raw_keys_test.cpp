/*
 * Checks how raw keyboard and mouse records become key events and clicks. One table feeds scan
 * code, flags and virtual key to the decoder and expects either a sided key with its direction or
 * nothing. The other tests cover when a key counts as injected, which mouse button flags count as
 * a click, and where those flags lie in the record.
 */
#include "platform/raw_keys.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace p = vesk::platform;

namespace {

struct RawCase {
  const char* what;
  std::uint16_t scan;
  std::uint16_t flags;
  std::uint16_t vkey;
  std::optional<p::KeyEvent> expected;  // with a device, so never injected
};

}  // namespace

TEST(RawKeys, DecodesSidesAndIgnoresNoise) {
  // The generic codes for Ctrl, Alt and Shift name no side, so the scan code and the E0 flag
  // supply it: 0x1D gives 162, and with E0 it gives 163. For Shift the scan code alone decides,
  // even over a virtual key of 0x41. Without a scan code, E0 still picks the side of Ctrl, and
  // Shift counts as left.
  const std::vector<RawCase> cases = {
      {"right ctrl down", 0x1D, p::RI_KEY_E0, p::VK_CONTROL, p::KeyEvent{163, true, false}},
      {"right ctrl up", 0x1D, p::RI_KEY_E0 | p::RI_KEY_BREAK, p::VK_CONTROL, p::KeyEvent{163, false, false}},
      {"left ctrl (also AltGr's fake ctrl)", 0x1D, 0, p::VK_CONTROL, p::KeyEvent{162, true, false}},
      {"right alt", 0x38, p::RI_KEY_E0, p::VK_MENU, p::KeyEvent{165, true, false}},
      {"left alt", 0x38, 0, p::VK_MENU, p::KeyEvent{164, true, false}},
      {"pause's e1 prefix", 0x1D, p::RI_KEY_E1, p::VK_CONTROL, std::nullopt},
      {"fake left shift down", 0x2A, p::RI_KEY_E0, p::VK_SHIFT, std::nullopt},
      {"fake right shift up", 0x36, p::RI_KEY_E0 | p::RI_KEY_BREAK, p::VK_SHIFT, std::nullopt},
      {"left shift by scan code", 0x2A, 0, 0x41, p::KeyEvent{160, true, false}},
      {"right shift by scan code", 0x36, p::RI_KEY_BREAK, p::VK_SHIFT, p::KeyEvent{161, false, false}},
      {"filler key", 0x1D, p::RI_KEY_E0, 0xFF, std::nullopt},
      {"overrun", 0xFF, 0, 0x41, std::nullopt},
      {"no scan no key", 0, 0, 0, std::nullopt},
      {"no scan, a key", 0, 0, 0x41, p::KeyEvent{0x41, true, false}},
      {"unknown scan, unsided ctrl with e0", 0x00, p::RI_KEY_E0, p::VK_CONTROL, p::KeyEvent{163, true, false}},
      {"unknown scan, unsided alt", 0x00, 0, p::VK_MENU, p::KeyEvent{164, true, false}},
      {"unknown scan, unsided shift", 0x00, 0, p::VK_SHIFT, p::KeyEvent{160, true, false}},
      {"escape", 0x01, 0, 27, p::KeyEvent{27, true, false}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(p::key_event(c.scan, c.flags, c.vkey, true, 0x12345678), c.expected) << c.what;
  }
}

TEST(RawKeys, InjectedUnlessADeviceOrTheTestTagInATestBuild) {
  const auto injected = [](bool device, std::uint32_t extra, bool honour) {
    // The result can be dereferenced unchecked because these arguments always decode to the right
    // Ctrl key.
    return p::key_event(0x1D, p::RI_KEY_E0, p::VK_CONTROL, device, extra, honour)->injected;
  };
  // Test build: the tag makes a synthetic key act like a typed one; any other synthetic key is injected.
  EXPECT_FALSE(injected(false, p::TEST_INPUT_TAG, true));
  EXPECT_TRUE(injected(false, 0, true));
  EXPECT_TRUE(injected(false, vesk::assistant::INPUT_TAG, true));
  // Shipped build: every event without a device is injected, tag or not.
  EXPECT_TRUE(injected(false, p::TEST_INPUT_TAG, false));
  EXPECT_TRUE(injected(false, 0, false));
  // A device is never injected, whatever the extra information holds.
  for (bool honour : {true, false}) {
    EXPECT_FALSE(injected(true, 0, honour));
    EXPECT_FALSE(injected(true, vesk::assistant::INPUT_TAG, honour));
  }
  // The default follows the build switch.
  EXPECT_EQ(p::key_event(0x1D, p::RI_KEY_E0, p::VK_CONTROL, false, p::TEST_INPUT_TAG)->injected,
            !vesk::features::TEST_INPUT);
}

TEST(RawKeys, MouseClicksAreLeftRightOrMiddlePresses) {
  // One press bit is enough, whatever else is set: 0x0003 is a left press and release in one
  // record, and 0x0404 adds a wheel bit to a right press.
  for (std::uint16_t flags : {0x0001, 0x0004, 0x0010, 0x0003, 0x0404, 0x0050}) {
    EXPECT_TRUE(p::mouse_clicked(flags)) << flags;
  }
  // Releases, the extra button, the wheel and an empty record are not clicks.
  for (std::uint16_t flags : {0x0002, 0x0008, 0x0020, 0x0040, 0x0400, 0x0000}) {
    EXPECT_FALSE(p::mouse_clicked(flags)) << flags;
  }
}

TEST(RawKeys, MouseButtonFlagsSitFourBytesIntoTheRecord) {
  p::RAWINPUT raw;
  raw.data.mouse.buttons.usButtonFlags = 0x0004;
  const auto* bytes = reinterpret_cast<const unsigned char*>(&raw.data.mouse);
  // The two bytes are joined low byte first, the order in which Windows stores them.
  EXPECT_EQ(bytes[4] | (bytes[5] << 8), 0x0004);
  EXPECT_EQ(offsetof(p::RAWINPUT, data), sizeof(p::RAWINPUTHEADER));
}
