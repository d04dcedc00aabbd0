/*
 * Checks the wording of the progress line for long-running commands, first by formatting fixed
 * durations, then by running the watch on a second thread against three slots and comparing the
 * captured messages.
 */
#include "watch.h"

#include <chrono>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "testing.h"

namespace sightcheck {
namespace {

using std::chrono::milliseconds;

TEST(StillRunningLine, RoundsToTheNearestSecond) {
  struct Case {
    milliseconds ran;
    std::string want;
  };
  // 9999 ms and 39600 ms would give 9s and 39s if truncated; 10400 ms and 400 ms would give 11s
  // and 1s if rounded up.
  const Case cases[] = {
      {milliseconds(9999), "Still running after 10s: git fetch in /src/a"},
      {milliseconds(10400), "Still running after 10s: git fetch in /src/a"},
      {milliseconds(39600), "Still running after 40s: git fetch in /src/a"},
      {milliseconds(400), "Still running after 0s: git fetch in /src/a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ran.count());
    EXPECT_EQ(stillRunningLine(c.ran, "git fetch", "/src/a"), c.want);
  }
}

// Only commands that still run are named: one that ended while the console was silent is not.
TEST(RunningProbesTest, NamesOnlyTheCommandsStillRunning) {
  RunningProbes probes(3, milliseconds(1), std::chrono::hours(1));
  probes.begin(0, "/src/held", "git fetch");
  probes.begin(1, "/src/ended", "git status --porcelain -uall");
  probes.begin(2, "/src/moved-on", "git remote -v");
  probes.end(1);
  // Slot 2 begins again without an end, so its line must name this command and not the earlier git
  // remote.
  probes.begin(2, "/src/moved-on", "git rev-list --left-right master...origin/master");
  LogCapture capture;
  std::thread watcher([&] { probes.watch(); });
  // The watch speaks once the console has been silent for a millisecond; wait for its lines.
  for (int step = 0; step < 6000 && capture.messages().size() < 2; ++step)
    std::this_thread::sleep_for(milliseconds(10));
  probes.finish();
  // Joining must precede the assertions: a failed ASSERT returns at once, and destroying a
  // joinable thread terminates the process.
  watcher.join();
  const std::vector<std::string> messages = capture.messages();
  // Also guards the indexing below when the wait gives up after about a minute.
  ASSERT_EQ(messages.size(), 2u) << capture.text();
  const std::regex held(R"(Still running after \d+s: git fetch in /src/held)");
  const std::regex movedOn(
      R"(Still running after \d+s: git rev-list --left-right master\.\.\.origin/master in /src/moved-on)");
  EXPECT_TRUE(std::regex_match(messages[0], held)) << messages[0];
  EXPECT_TRUE(std::regex_match(messages[1], movedOn)) << messages[1];
}

}  // namespace
}  // namespace sightcheck
