/*
 * Tests that Blocking_Region calls the hooks that Scoped_Blocking_Hooks installs for the current
 * thread, and that Blocking_Stop_Requested asks those hooks.
 */
#include "base/blocking_region.h"

#include <gtest/gtest.h>

#include <thread>

namespace base {
namespace {

class Counting_Hooks : public Blocking_Hooks {
 public:
  void Enter_Blocking() override { ++entered; }
  void Leave_Blocking() override { ++left; }
  int entered = 0;
  int left = 0;
};

TEST(BlockingRegionTest, TellsTheThreadsHooksOnceForNestedRegions) {
  Counting_Hooks hooks;
  {
    Scoped_Blocking_Hooks installed(&hooks);
    {
      Blocking_Region outer;
      EXPECT_EQ(hooks.entered, 1);
      {
        Blocking_Region inner;
        // A nested region does not call Enter_Blocking again; only the outermost one does.
        EXPECT_EQ(hooks.entered, 1);
      }
      // Leaving the inner region does not count as leaving, because the outer region is still
      // open.
      EXPECT_EQ(hooks.left, 0);
    }
    EXPECT_EQ(hooks.left, 1);
    // Another thread has no hooks of its own.
    std::thread([] { Blocking_Region elsewhere; }).join();
    EXPECT_EQ(hooks.entered, 1);
  }
  { Blocking_Region after_scope; }
  EXPECT_EQ(hooks.entered, 1);
  EXPECT_EQ(hooks.left, 1);
}

class Stopping_Hooks : public Blocking_Hooks {
 public:
  void Enter_Blocking() override {}
  void Leave_Blocking() override {}
  bool Stopping() const override { return stopping; }
  bool stopping = false;
};

TEST(BlockingRegionTest, AStopIsToldToTheThreadOfThePool) {
  Stopping_Hooks hooks;
  // With no hooks installed, no stop is reported.
  EXPECT_FALSE(Blocking_Stop_Requested());
  Scoped_Blocking_Hooks installed(&hooks);
  EXPECT_FALSE(Blocking_Stop_Requested());
  hooks.stopping = true;
  EXPECT_TRUE(Blocking_Stop_Requested());
  bool elsewhere = true;
  std::thread([&] { elsewhere = Blocking_Stop_Requested(); }).join();
  // Stopping is read from the calling thread's hooks, and the new thread has none, so it sees
  // false.
  EXPECT_FALSE(elsewhere);
}

}  // namespace
}  // namespace base
