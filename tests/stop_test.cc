#include "stop.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "process_fixtures.h"
#include "testing.h"

namespace sightcheck {
namespace {

// A stop that arrives while a journal write is under way lets the write finish first.
TEST(StopDeathTest, StopWaitsForADeferredWrite) {
  // Forked, not re-run: the child must write into this test's own directory.
  GTEST_FLAG_SET(death_test_style, "fast");
  TempDir tmp;
  const std::string journal = tmp / "journal";
  writeFile(journal, "");
  EXPECT_EXIT(
      {
        installStopHandling();
        const int fd = open(journal.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        {
          SignalsDeferred deferred;
          kill(getpid(), SIGTERM);
          // Long enough for the signal thread to act; without the deferral the process ends here.
          std::this_thread::sleep_for(std::chrono::milliseconds(300));
          (void)!write(fd, "whole entry\n", 12);
        }
        // The stop goes on once the write is done.
        for (;;)
          pause();
      },
      ::testing::KilledBySignal(SIGTERM), "");
  EXPECT_EQ(readFile(journal), "whole entry\n");
}

// A deferred write that never ends (a hung network file system) holds the stop only a while.
TEST(StopDeathTest, DeferralIsBounded) {
  GTEST_FLAG_SET(death_test_style, "fast");
  EXPECT_EXIT(
      {
        // Ends a stop that waits for ever, with a signal the test does not expect.
        alarm(60);
        installStopHandling();
        SignalsDeferred deferred;
        kill(getpid(), SIGTERM);
        for (;;)
          pause();
      },
      ::testing::KilledBySignal(SIGTERM), "");
}

// With no thread to be had, the tool neither aborts nor loses its stop signals: they end it.
TEST(StopDeathTest, WithoutAThreadSignalsStillEndTheTool) {
  GTEST_FLAG_SET(death_test_style, "fast");
  EXPECT_EXIT(
      {
        alarm(60);
        if (!forbidNewProcesses())
          _exit(3);
        installStopHandling();
        kill(getpid(), SIGTERM);
        for (;;)
          pause();
      },
      ::testing::KilledBySignal(SIGTERM), "");
}

}  // namespace
}  // namespace sightcheck
