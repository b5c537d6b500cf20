#include "platform/sim/named_mutex.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

using vesk::sim::NamedMutexSim;

TEST(NamedMutexStandIn, ExistsExactlyWhileAHandleIsOpen) {
  QTemporaryDir folder;
  NamedMutexSim mutexes(folder.path());
  const QString name = "Local\\Vesk.Running";
  EXPECT_FALSE(mutexes.exists(name));

  long error = -1;
  auto first = mutexes.create(name, false, &error);
  ASSERT_TRUE(first);
  EXPECT_EQ(error, 0);
  EXPECT_FALSE(first->already_existed());
  EXPECT_FALSE(first->owned());
  EXPECT_TRUE(mutexes.exists(name));
  EXPECT_TRUE(mutexes.exists(name));  // asking does not change it
  EXPECT_FALSE(mutexes.exists("Local\\Other"));

  auto second = NamedMutexSim(folder.path()).create(name, true, &error);
  ASSERT_TRUE(second);
  EXPECT_TRUE(second->already_existed());
  EXPECT_TRUE(second->owned());
  EXPECT_FALSE(mutexes.create(name, true, &error)->owned());  // someone else owns it

  first.reset();
  EXPECT_TRUE(mutexes.exists(name));
  second.reset();
  EXPECT_FALSE(mutexes.exists(name));
}
