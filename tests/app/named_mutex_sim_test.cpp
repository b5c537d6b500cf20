/*
 * Follows a simulated mutex name from its first handle to its last, with ownership checked apart
 * from existence. Objects given the same folder see each other's handles; an empty folder path
 * makes creation fail.
 */
#include "platform/sim/named_mutex.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QTemporaryDir>

using vesk::sim::NamedMutexSim;

TEST(NamedMutexStandIn, ExistsExactlyWhileAHandleIsOpen) {
  QTemporaryDir folder;
  NamedMutexSim mutexes(folder.path());
  const QString name = "Local\\Vesk.Running";
  EXPECT_FALSE(mutexes.exists(name));

  // Starts at -1 so that the 0 below must have been written by create.
  long error = -1;
  auto first = mutexes.create(name, false, &error);
  ASSERT_TRUE(first);
  EXPECT_EQ(error, 0);
  EXPECT_FALSE(first->already_existed());
  EXPECT_FALSE(first->owned());
  EXPECT_TRUE(mutexes.exists(name));
  EXPECT_TRUE(mutexes.exists(name));  // asking does not change it
  EXPECT_FALSE(mutexes.exists("Local\\Other"));

  // The temporary NamedMutexSim is gone after this line, yet its handle stays open. The first
  // handle did not ask for ownership, so this one gets it.
  auto second = NamedMutexSim(folder.path()).create(name, true, &error);
  ASSERT_TRUE(second);
  EXPECT_TRUE(second->already_existed());
  EXPECT_TRUE(second->owned());
  EXPECT_FALSE(mutexes.create(name, true, &error)->owned());  // someone else owns it

  // The second handle alone now keeps the name alive.
  first.reset();
  EXPECT_TRUE(mutexes.exists(name));
  second.reset();
  EXPECT_FALSE(mutexes.exists(name));
}

// Without a folder nothing is made, least of all lock files in the working folder.
TEST(NamedMutexStandIn, WithNoFolderNoMutexIsMadeAndTheWorkingFolderIsLeftAlone) {
  QTemporaryDir work;
  const QString previous = QDir::currentPath();
  ASSERT_TRUE(QDir::setCurrent(work.path()));
  NamedMutexSim mutexes{QString()};
  long error = 0;
  EXPECT_FALSE(mutexes.create("Local\\Vesk-browser-locator-0", true, &error));
  EXPECT_NE(error, 0);
  EXPECT_FALSE(mutexes.exists("Local\\Vesk-browser-locator-0"));
  EXPECT_TRUE(QDir(work.path()).isEmpty(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot));
  // The working folder is process-wide, so later tests need it back.
  QDir::setCurrent(previous);
}
