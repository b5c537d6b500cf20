// The idle line, the sign-in intro and the update row's texts.
#include "window/product_copy.h"

#include "vesk/build_config.h"

#include <gtest/gtest.h>

#include <limits>

namespace copy = vesk::window::product_copy;

// Holds the exact wording of the window's status, sign-in and update texts, and the arithmetic of
// the download percentage. The functions are called directly with plain values and their results
// compared, so no window, settings or order of calls is involved.
TEST(ProductCopy, IdleLineJoinsLanguageShortcutAndWhatHappens) {
  EXPECT_EQ(copy::idle_status(false, "Right Ctrl"),
            "Your keyboard language chooses the dictation language. Tap Right Ctrl in a text field. "
            "Your words are placed when you finish.");
  EXPECT_EQ(copy::idle_status(true, "F8", QStringLiteral("Hebrew")),
            "Dictation language: Hebrew. Tap F8 in a text field. Your words appear in Vesk while you speak.");
  // An empty language label counts as none.
  EXPECT_EQ(copy::idle_status(false, "F8", QString()), copy::idle_status(false, "F8"));
  EXPECT_EQ(copy::sign_in_intro(), "Sign in once to use dictation and reading on this computer.");
}

TEST(ProductCopy, UpdateTriples) {
  using T = copy::UpdateTexts;
  // The site's address is taken from the build configuration and put into the expected sentence;
  // the last check of this test pins the address itself.
  const QString site = QString::fromUtf8(vesk::build::WEBSITE_URL);
  struct Case {
    T got;
    T expected;
  };
  // With no percentage the text leaves the number out, whereas 0 is a known value and is shown as
  // 0%.
  const Case cases[] = {
      {copy::update_available(true),
       {"A Vesk update is ready", "A newer version of Vesk is available.", "Download update"}},
      {copy::update_available(false),
       {"A newer version is available", "Get the latest Vesk version from " + site + ".", "Open website"}},
      {copy::update_downloading(), {"Downloading update", "You can cancel at any time.", "Cancel download"}},
      {copy::update_downloading(0),
       {"Downloading update", "0% downloaded. You can cancel at any time.", "Cancel download"}},
      {copy::update_downloading(57),
       {"Downloading update", "57% downloaded. You can cancel at any time.", "Cancel download"}},
      // A report past the total never shows more than everything, nor less than nothing.
      {copy::update_downloading(140),
       {"Downloading update", "100% downloaded. You can cancel at any time.", "Cancel download"}},
      {copy::update_downloading(-3),
       {"Downloading update", "0% downloaded. You can cancel at any time.", "Cancel download"}},
      {copy::update_waiting_to_install(true),
       {"Ready to install", "Finish dictating or reading, then install the update.", "Install update"}},
      {copy::update_waiting_to_install(false),
       {"Finish dictating or reading first", "The update will wait until you finish.", "Download update"}},
      {copy::update_failed(), {"Could not download the update", "Your current version is unchanged.", "Try download again"}},
  };
  // Compared field by field, so a failure names the part that differs.
  for (const Case& c : cases) {
    EXPECT_EQ(c.got.title, c.expected.title);
    EXPECT_EQ(c.got.detail, c.expected.detail);
    EXPECT_EQ(c.got.button, c.expected.button);
  }
  EXPECT_EQ(site, "https://vesk.app");
}

TEST(ProductCopy, DownloadPercentNeedsAKnownTotal) {
  EXPECT_EQ(copy::download_percent(50, 200), 25);
  // 199 of 200 is 99.5 percent and is rounded down, so the number does not reach 100 while a byte
  // is still to come.
  EXPECT_EQ(copy::download_percent(199, 200), 99);
  EXPECT_EQ(copy::download_percent(0, 200), 0);
  // 300 of 200 would be 150 and is held at 100.
  EXPECT_EQ(copy::download_percent(300, 200), 100);
  EXPECT_EQ(copy::download_percent(10, 0), std::nullopt);   // no division by a zero total
  EXPECT_EQ(copy::download_percent(10, -1), std::nullopt);  // nor by an unknown one
  // Multiplying this count by 100 first would overflow qint64. The largest value is odd, so its
  // half, rounded down, lies just under 50 percent and gives 49; in double arithmetic both numbers
  // would round up and give 50.
  EXPECT_EQ(copy::download_percent(std::numeric_limits<qint64>::max() / 2, std::numeric_limits<qint64>::max()), 49);
}
