// The program's own top-level windows on the simulated desktop: registered as the toolkit creates
// them, followed as they show, move and go; and a floating window made non-activating before its
// first show, which leaves the focus in the field being written in.
#include "desktop_fixture.h"
#include "platform/win32.h"
#include "support/own_windows.h"

#include <QCoreApplication>
#include <QWidget>

#include <gtest/gtest.h>

#include <memory>

namespace vesk::test {
namespace {

// A floating card as the surfaces build it: a frameless tool window that stays on top and takes no focus.
std::unique_ptr<QWidget> floating_card() {
  auto card = std::make_unique<QWidget>(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint |
                                                     Qt::WindowDoesNotAcceptFocus);
  card->setAttribute(Qt::WA_TranslucentBackground);
  card->setAttribute(Qt::WA_ShowWithoutActivating);
  card->setFocusPolicy(Qt::NoFocus);
  card->setGeometry(2000, 100, 320, 116);  // on the 150 % screen
  return card;
}

os::Rect rect_of(sim::Desktop& desk, os::Hwnd window) {
  os::Rect r{};
  desk.window_rect(window, &r);
  return r;
}

class OwnWindowsTest : public DesktopTest {
 public:
  void SetUp() override {
    DesktopTest::SetUp();
    filter = std::make_unique<OwnWindowFilter>(desk);
  }
  void TearDown() override {
    filter.reset();
    DesktopTest::TearDown();
  }
  std::unique_ptr<OwnWindowFilter> filter;
};

TEST_F(OwnWindowsTest, ATopLevelIsRegisteredUnderItsNativeIdAndFollowed) {
  auto card = floating_card();
  EXPECT_TRUE(desk->own_windows().empty()) << "nothing before the native window exists";
  const auto id = static_cast<os::Hwnd>(card->winId());
  ASSERT_NE(id, 0u);
  EXPECT_EQ(desk->own_windows(), std::vector<os::Hwnd>{id});
  os::Dword pid = 0;
  EXPECT_EQ(desk->window_thread_process_id(id, &pid), sim::Desktop::own_process_id());
  EXPECT_EQ(pid, sim::Desktop::own_process_id());
  EXPECT_EQ(platform::window_style(id), os::WS_POPUP) << "frameless, not yet shown";
  // 320 × 116 at (2000, 100) logical on the 150 % screen whose origin is (1920, 0).
  EXPECT_EQ(rect_of(*desk, id), (os::Rect{2040, 150, 2520, 324}));

  auto* child = new QWidget(card.get());  // the card deletes it
  child->winId();
  EXPECT_EQ(desk->own_windows().size(), 1u) << "only top-levels";

  card->show();
  EXPECT_TRUE(desk->is_window_visible(id));
  card->move(100, 200);
  QCoreApplication::processEvents();
  EXPECT_EQ(rect_of(*desk, id), (os::Rect{100, 200, 420, 316}));
  card->hide();
  EXPECT_FALSE(desk->is_window_visible(id));

  card.reset();
  EXPECT_FALSE(desk->is_window(id));
  EXPECT_TRUE(desk->own_windows().empty());
}

TEST_F(OwnWindowsTest, AFloatingWindowMadeNonActivatingBeforeItsFirstShowLeavesTheFocusAlone) {
  add_editor();
  const platform::Target before = platform::capture_target();
  ASSERT_EQ(before.focus, field);

  auto card = floating_card();
  const auto id = static_cast<os::Hwnd>(card->winId());
  platform::make_no_activate(id);

  const auto calls = desk->set_window_long_calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].window, id);
  EXPECT_EQ(calls[0].index, os::GWL_EXSTYLE);
  EXPECT_EQ(calls[0].value, os::LongPtr{os::WS_EX_NOACTIVATE | os::WS_EX_TOOLWINDOW});
  EXPECT_TRUE(calls[0].succeeded);
  EXPECT_FALSE(desk->is_window_visible(id)) << "recorded before the first show";

  card->show();
  EXPECT_TRUE(desk->is_window_visible(id));
  EXPECT_EQ(platform::capture_target(), before) << "the field being written in keeps the focus";
  EXPECT_EQ(desk->set_window_long_calls().size(), 1u);
}

// The same card without the native bits: showing it takes the foreground, as Windows would.
TEST_F(OwnWindowsTest, WithoutTheNoActivateBitsShowingTakesTheFocus) {
  add_editor();
  auto card = floating_card();
  const auto id = static_cast<os::Hwnd>(card->winId());
  card->show();
  const platform::Target now = platform::capture_target();
  EXPECT_EQ(now.hwnd, id);
  EXPECT_EQ(now.focus, id);
}

TEST_F(OwnWindowsTest, WindowsThatExistBeforeTheFilterAreRegisteredToo) {
  filter.reset();
  auto card = floating_card();
  const auto id = static_cast<os::Hwnd>(card->winId());
  card->show();
  filter = std::make_unique<OwnWindowFilter>(desk);
  EXPECT_TRUE(desk->is_own_window(id));
  EXPECT_TRUE(desk->is_window_visible(id));
}

}  // namespace
}  // namespace vesk::test
