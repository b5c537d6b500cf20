/*
 * Takes one lock file through take_instance_lock while it is free, while it is held and after its
 * release. A lambda in place of the message box records what would be shown.
 */
#include "app/app.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QTemporaryDir>

namespace app = vesk::app;

TEST(InstanceLock, ASecondHolderIsToldThroughTheInjectedCallAndGetsNothing) {
  QTemporaryDir folder;
  const QString path = folder.filePath("vesk.lock");
  std::vector<std::pair<QString, QString>> shown;
  const app::MessageBox box = [&](const QString& title, const QString& text) { shown.emplace_back(title, text); };

  std::unique_ptr<QLockFile> first = app::take_instance_lock(path, box);
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->isLocked());
  // At 0, QLockFile never treats a lock as stale by its age, however long the holder runs.
  EXPECT_EQ(first->staleLockTime(), 0);
  EXPECT_TRUE(shown.empty());

  QElapsedTimer timer;
  timer.start();
  EXPECT_FALSE(app::take_instance_lock(path, box));
  EXPECT_LT(timer.elapsed(), 5000);  // one short attempt, not a wait for the holder
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].first, "Vesk is already open");
  EXPECT_EQ(shown[0].second, "Open Vesk from the system tray.");

  first->unlock();
  EXPECT_TRUE(app::take_instance_lock(path, box));
  // Still 1: a successful take shows nothing.
  EXPECT_EQ(shown.size(), 1u);
}
