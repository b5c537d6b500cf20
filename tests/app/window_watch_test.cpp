/*
 * Checks that a window with a system frame is logged as a warning when it is shown, and that other
 * windows are not. A table settles which window flags count, without showing anything. The other
 * tests put a watch on the application object, show real widgets, and then compare its report
 * count with the warnings caught by a log observer.
 */
#include "app/window_watch.h"
#include "core/log.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDialog>
#include <QRegularExpression>
#include <QWidget>

namespace ww = vesk::app::window_watch;

namespace {

// A fresh watch on the application and the warnings it logs, for one test.
class WatchedApp : public ::testing::Test {
 protected:
  void SetUp() override {
    watch = ww::install(qApp);
    observer = vesk::log::add_observer([this](vesk::log::Level level, const QString& message) {
      if (level == vesk::log::Level::Warning) warnings.push_back(message);
    });
  }
  void TearDown() override {
    vesk::log::remove_observer(observer);
    // The test owns the watch. Deleting it here gives the next test a new count and a new limit.
    delete watch;
  }
  ww::WindowWatch* watch = nullptr;
  int observer = 0;
  std::vector<QString> warnings;
};

}  // namespace

TEST(WindowWatchRule, WhichWindowsCountAsDecorated) {
  struct Case {
    const char* name;
    Qt::WindowFlags flags;
    bool decorated;
  };
  const std::vector<Case> cases = {
      {"plain window", Qt::Window, true},
      {"dialog", Qt::Dialog, true},
      {"tool window", Qt::Tool, true},
      {"frameless dialog", Qt::Dialog | Qt::FramelessWindowHint, false},
      {"frameless tool", Qt::Tool | Qt::FramelessWindowHint, false},
      {"popup", Qt::Popup, false},
      {"tool tip", Qt::ToolTip, false},
      {"splash screen", Qt::SplashScreen, false},
  };
  for (const Case& c : cases) {
    // The widget is never shown; its flags alone decide.
    QWidget widget(nullptr, c.flags);
    EXPECT_EQ(ww::decorated(&widget), c.decorated) << c.name;
  }
}

TEST_F(WatchedApp, AFramedDialogIsReportedFiveTimesAtMost) {
  QDialog dialog;
  dialog.setObjectName("settings");
  dialog.setWindowTitle(QString(50, 'T'));
  dialog.resize(320, 200);
  // Six shows for a limit of five: the last one must leave no report.
  for (int i = 0; i < 6; ++i) {
    dialog.show();
    EXPECT_TRUE(dialog.isVisible());  // the watch never eats the event
    dialog.hide();
  }
  EXPECT_EQ(watch->reports, 5);
  ASSERT_EQ(warnings.size(), 5u);
  // The title has 50 letters and the report keeps 40.
  const QString head = "decorated window shown: QDialog name='settings' title='" + QString(40, 'T') +
                       "' size=320x200 parent=- | ";
  EXPECT_TRUE(warnings[0].startsWith(head)) << warnings[0].toStdString();
  // The code that showed it: this test, innermost first, never the watch itself.
  const QString frames = warnings[0].mid(head.size());
  EXPECT_TRUE(QRegularExpression(R"(^window_watch_test\.cpp:\d+ \S.*AFramedDialogIsReportedFiveTimesAtMost)")
                  .match(frames)
                  .hasMatch())
      << frames.toStdString();
  EXPECT_FALSE(frames.contains("window_watch.cpp")) << frames.toStdString();
  // Five separators mean six frames at most.
  EXPECT_LE(frames.count(" <- "), 5);
}

TEST_F(WatchedApp, FramelessPopupsToolTipsSplashesAndChildrenAreNotReported) {
  QWidget frameless(nullptr, Qt::Tool | Qt::FramelessWindowHint);
  QWidget popup(nullptr, Qt::Popup);
  QWidget tip(nullptr, Qt::ToolTip);
  QWidget splash(nullptr, Qt::SplashScreen);
  // Frameless, so that showing the parent adds no report of its own.
  QWidget host(nullptr, Qt::FramelessWindowHint);
  QWidget child(&host);
  for (QWidget* w : {&frameless, &popup, &tip, &splash, &host}) {
    w->show();
    w->hide();
  }
  host.show();
  // A child inside a shown parent becomes visible but is not a window.
  child.show();
  EXPECT_EQ(watch->reports, 0);
  EXPECT_TRUE(warnings.empty());

  // A framed dialog with a parent names the parent's class.
  QDialog owned(&host);
  owned.show();
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_TRUE(warnings[0].contains("name='' title='' size=")) << warnings[0].toStdString();
  EXPECT_TRUE(warnings[0].contains(" parent=QWidget | "));
}
