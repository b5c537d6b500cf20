/*
 * Checks a cancel event shared by two threads: a wait returns false when its time runs out and
 * true once the other thread sets the event, which then stays set.
 */
#include "core/cancel.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace vesk {
namespace {

TEST(CancelEvent, SetFromAnotherThreadWakesAWaiterEarly) {
  auto event = CancelEvent::make();
  EXPECT_FALSE(event->is_set());
  EXPECT_FALSE(event->wait(0.0));
  const auto began = std::chrono::steady_clock::now();
  std::thread setter([event] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    event->set();
  });
  EXPECT_TRUE(event->wait(30.0));
  setter.join();
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(10));
  event->set();
  EXPECT_TRUE(event->is_set());
  // Once set, even a negative time limit gives true.
  EXPECT_TRUE(event->wait(-1.0));
}

}  // namespace
}  // namespace vesk
