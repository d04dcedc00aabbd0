#include "stop.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "children.h"
#include "process_fixtures.h"
#include "testing.h"

namespace sightcheck {
namespace {

using std::chrono::milliseconds;

// For the body of a death test: says what went wrong and ends the child with status 1.
[[noreturn]] void failChild(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::fflush(stderr);
  _exit(1);
}

// Waits, at most a minute, until the child pid has ended; it is not reaped here, but another
// thread may reap it meanwhile.
bool endsWithinAMinute(pid_t pid) {
  for (int step = 0; step < 6000; ++step) {
    siginfo_t info{};
    const int rc = waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
    if ((rc == 0 && info.si_pid == pid) || (rc != 0 && errno == ECHILD))
      return true;
    std::this_thread::sleep_for(milliseconds(10));
  }
  return false;
}

// Starts sh -c script as a registered child of kind; fails the death test's child otherwise.
pid_t startScript(const std::string& script, ChildKind kind, int outputFd) {
  std::string words[] = {"sh", "-c", script};
  char* argv[] = {words[0].data(), words[1].data(), words[2].data(), nullptr};
  pid_t pid = -1;
  if (startChild(ChildPlan{"/bin/sh", argv, nullptr, outputFd, kind}, pid) != 0)
    failChild("could not start " + script);
  return pid;
}

// The stop's order after starts that have returned: SIGTERM to every group, SIGKILL after the
// grace to commands still there, and the client asked but never forced.
TEST(StopDeathTest, EndChildrenForcesCommandsAndSparesTheClient) {
  GTEST_FLAG_SET(death_test_style, "fast");
  TempDir tmp;
  const std::string clientReady = tmp / "client-ready";
  EXPECT_EXIT(
      {
        alarm(120);
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0)
          failChild("pipe");
        const pid_t command =
            startScript("trap '' TERM; echo ready; exec sleep 600", ChildKind::command, fds[1]);
        close(fds[1]);
        char ready[6] = {};
        if (read(fds[0], ready, sizeof ready) != static_cast<ssize_t>(sizeof ready))
          failChild("the command never got ready");
        const pid_t client =
            startScript("trap '' TERM; echo ready >'" + clientReady + "'; exec sleep 600",
                        ChildKind::client, -1);
        while (readFile(clientReady) != "ready\n")
          std::this_thread::sleep_for(milliseconds(10));
        // The command's owner waits for it, as runProcess does.
        int commandStatus = 0;
        std::thread owner([&] {
          int execError = 0;
          (void)waitChild(command, commandStatus, execError);
        });
        endChildren(StopGraces{milliseconds(100), milliseconds(200), milliseconds(30000)});
        if (!endsWithinAMinute(command)) {
          kill(-command, SIGKILL);
          owner.join();
          failChild("the command that ignores SIGTERM outlived the stop");
        }
        owner.join();
        if (!WIFSIGNALED(commandStatus) || WTERMSIG(commandStatus) != SIGKILL)
          failChild("the command ended otherwise than by SIGKILL: " +
                    std::to_string(commandStatus));
        if (!processRunning(client))
          failChild("the client was forced");
        kill(-client, SIGKILL);
        int clientStatus = 0;
        int execError = 0;
        (void)waitChild(client, clientStatus, execError);
        _exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

// A child whose start was under way as the stop began, and that registers after the stop gave
// up waiting for it, is ended as it registers.
TEST(StopDeathTest, AChildRegisteringAfterTheStopIsEnded) {
  GTEST_FLAG_SET(death_test_style, "fast");
  EXPECT_EXIT(
      {
        alarm(120);
        ChildStart start;
        if (start.refused())
          failChild("the start was refused before any stop");
        const pid_t pid = fork();
        if (pid == 0) {
          setpgid(0, 0);
          for (;;)
            pause();
        }
        setpgid(pid, pid);
        if (refuseNewChildren(milliseconds(10)))
          failChild("the stop did not see the start under way");
        start.registerChild(pid, ChildKind::command);
        if (!endsWithinAMinute(pid)) {
          kill(pid, SIGKILL);
          failChild("the late child was left running");
        }
        int status = 0;
        int execError = 0;
        (void)waitChild(pid, status, execError);
        if (!WIFSIGNALED(status) || WTERMSIG(status) != SIGKILL)
          failChild("the late child ended otherwise than by SIGKILL");
        ChildStart later;
        if (!later.refused())
          failChild("a start after the stop was allowed");
        _exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

// A stop signal that comes once the run is complete no longer ends anything: the tool exits as
// after any run instead of racing its own exit.
TEST(StopDeathTest, AStopAfterTheRunFinishedChangesNothing) {
  GTEST_FLAG_SET(death_test_style, "fast");
  EXPECT_EXIT(
      {
        alarm(120);
        installStopHandling();
        finishRun();
        kill(getpid(), SIGTERM);
        while (signalsAfterFinish() == 0)
          std::this_thread::sleep_for(milliseconds(10));
        if (stopping())
          failChild("a stop began after the run had finished");
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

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
