#include "process.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <latch>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "process_fixtures.h"
#include "testing.h"

namespace sightcheck {
namespace {

std::string realPath(const std::string& path) {
  char buffer[PATH_MAX];
  return realpath(path.c_str(), buffer) != nullptr ? std::string(buffer) : path;
}

TEST(LookPath, TakesTheFirstExecutableNonDirectory) {
  TempDir tmp;
  // "prog" is a directory in a, not executable in b, executable in c and d.
  makeDirectory(tmp / "a/prog");
  makeDirectory(tmp / "b");
  writeFile(tmp / "b/prog", "#!/bin/sh\n", 0644);
  writeScript(makeDirectory(tmp / "c"), "prog", "");
  writeScript(makeDirectory(tmp / "d"), "prog", "");
  struct Case {
    std::string path;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {tmp / "a:" + tmp / "b:" + tmp / "c:" + tmp / "d", tmp / "c/prog"},
      {tmp / "d:" + tmp / "c", tmp / "d/prog"},
      {tmp / "a:" + tmp / "b", std::nullopt},
      {tmp / "missing:" + tmp / "c", tmp / "c/prog"},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(lookPath("prog", c.path), c.want);
  }
}

TEST(LookPath, AnExecuteBitForOthersIsEnough) {
  TempDir tmp;
  writeFile(tmp / "prog", "", 0601);
  EXPECT_EQ(lookPath("prog", tmp.path()), tmp / "prog");
}

// A relative entry, and an empty one for the current directory, are resolved against the tool's
// own directory and come back absolute, so a child's directory never changes what runs. The
// forked death-test child may chdir; this process stays where it is.
TEST(LookPathDeathTest, RelativeEntriesResolveAgainstOurDirectory) {
  GTEST_FLAG_SET(death_test_style, "fast");
  TempDir tmp;
  const std::string dir = realPath(tmp.path());
  writeScript(makeDirectory(dir + "/sub"), "prog", "");
  writeScript(dir, "top", "");
  const auto check = [&] {
    if (chdir(dir.c_str()) != 0)
      _exit(2);
    const bool ok = lookPath("top", "/nonexistent::sub") == dir + "/top" &&
                    lookPath("prog", "/nonexistent::sub") == dir + "/sub/prog" &&
                    lookPath("prog", "./sub/") == dir + "/sub/prog";
    _exit(ok ? 0 : 1);
  };
  EXPECT_EXIT(check(), ::testing::ExitedWithCode(0), "");
}

TEST(WaitStatusText, DecodesExitsAndSignals) {
  struct Case {
    int status;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {0, std::nullopt},
      {1 << 8, "exit status 1"},
      {128 << 8, "exit status 128"},
      {255 << 8, "exit status 255"},
      {SIGKILL, "signal: killed"},
      {SIGTERM, "signal: terminated"},
      {SIGINT, "signal: interrupt"},
      {SIGPIPE, "signal: broken pipe"},
      {0x80 | SIGSEGV, "signal: segmentation fault (core dumped)"},
      {0x80 | SIGABRT, "signal: aborted (core dumped)"},
      {SIGXCPU, "signal: CPU time limit exceeded"},
      {SIGIO, "signal: I/O possible"},
      {35, "signal: signal 35"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    EXPECT_EQ(waitStatusText(c.status), c.want);
  }
}

class RunProcessTest : public ::testing::Test {
 protected:
  Executed run(const std::string& body, const std::string& dir = "") {
    const std::string script = writeScript(tmp.path(), "script" + std::to_string(++scripts), body);
    return runProcess(ProcessRequest{script, {script}, dir, ChildKind::command});
  }

  TempDir tmp;
  int scripts = 0;
};

TEST_F(RunProcessTest, OneBufferKeepsTheWriteOrder) {
  const Executed result = run("echo one\necho two >&2\necho three\necho four >&2\n");
  EXPECT_EQ(result.output, "one\ntwo\nthree\nfour\n");
  EXPECT_FALSE(result.error);
}

TEST_F(RunProcessTest, ErrorsKeepTheOutput) {
  struct Case {
    std::string body;
    std::string want;
  };
  const Case cases[] = {
      {"echo before\nexit 3", "exit status 3"},
      {"echo before\nkill -KILL $$", "signal: killed"},
      {"echo before\nkill -TERM $$", "signal: terminated"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    const Executed result = run(c.body);
    EXPECT_EQ(result.output, "before\n");
    ASSERT_TRUE(result.error);
    EXPECT_EQ(result.error->message, c.want);
  }
}

TEST_F(RunProcessTest, RunsInTheGivenDirectory) {
  const std::string dir = realPath(makeDirectory(tmp / "work"));
  EXPECT_EQ(run("pwd -P", dir).output, dir + "\n");
}

TEST_F(RunProcessTest, StandardInputIsTheNullDevice) {
  EXPECT_EQ(run("exec readlink /proc/self/fd/0").output, "/dev/null\n");
}

TEST_F(RunProcessTest, OutputBiggerThanAPipeArrivesWhole) {
  const size_t size = 5 * 1024 * 1024 + 7;
  const Executed result = run("exec head -c " + std::to_string(size) + " /dev/zero");
  EXPECT_FALSE(result.error);
  ASSERT_EQ(result.output.size(), size);
  EXPECT_EQ(std::count(result.output.begin(), result.output.end(), '\0'), static_cast<long>(size));
}

TEST_F(RunProcessTest, ChildGetsOnlyTheStandardDescriptors) {
  // One descriptor without close-on-exec, as a careless parent of the tool might leave open.
  const int inherited = open("/dev/null", O_RDONLY);
  ASSERT_GE(inherited, 0);
  // ls lists its own handle on the directory too: that one points at the fd directory.
  const Executed result = run("exec ls -l /proc/self/fd");
  close(inherited);
  ASSERT_FALSE(result.error) << result.output;
  std::set<std::string> seen;
  size_t start = 0;
  for (size_t end; (end = result.output.find('\n', start)) != std::string::npos; start = end + 1) {
    const std::string line = result.output.substr(start, end - start);
    const size_t arrow = line.find(" -> ");
    if (arrow == std::string::npos || line.ends_with("/fd"))
      continue;
    const size_t name = line.rfind(' ', arrow - 1) + 1;
    seen.insert(line.substr(name, arrow - name));
  }
  EXPECT_EQ(seen, (std::set<std::string>{"0", "1", "2"})) << result.output;
}

TEST_F(RunProcessTest, ChildGetsDefaultSignalsAndAnEmptyMask) {
  // SIGPIPE is ignored by the test environment, as by the tool; block two more in this thread.
  sigset_t blocked;
  sigset_t previous;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGUSR1);
  sigaddset(&blocked, SIGTERM);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &blocked, &previous), 0);
  const Executed result = run("exec grep -E '^Sig(Ign|Blk):' /proc/self/status");
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  // glibc's spawn leaves its two internal signals (32 and 33) ignored: sigaddset refuses to name
  // them, and every glibc program installs its own handlers for them as it starts.
  unsigned long long blockedBits = 0;
  unsigned long long ignoredBits = 0;
  ASSERT_EQ(
      sscanf(result.output.c_str(), "SigBlk:\t%llx\nSigIgn:\t%llx", &blockedBits, &ignoredBits), 2)
      << result.output;
  EXPECT_EQ(blockedBits, 0u) << result.output;
  const unsigned long long internalBits = 3ull << 31;
  EXPECT_EQ(ignoredBits & ~internalBits, 0u) << result.output;
}

// A command runs in a process group of its own in our session, without our terminal, and so does
// whatever it starts; a client gets a group of its own and keeps the terminal. Either way a stop
// can signal the whole tree. In a forked child that leads a session on a terminal of its own.
TEST(RunProcessDeathTest, CommandsLeaveTheTerminalAndClientsKeepIt) {
  GTEST_FLAG_SET(death_test_style, "fast");
  TempDir tmp;
  const std::string log = tmp / "where";
  // The script, and the same script started again by it as its own child.
  const std::string body =
      std::string(whereFunction) + "where >>" + log + "\n[ \"$1\" = again ] || \"$0\" again\n";
  const auto check = [&] {
    alarm(60);
    // A session leader without a terminal takes the first one it opens.
    const int terminal = setsid() < 0 ? -1 : posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (terminal < 0 || grantpt(terminal) != 0 || unlockpt(terminal) != 0 ||
        open(ptsname(terminal), O_RDWR | O_CLOEXEC) < 0) {
      _exit(2);
    }
    const std::optional<Where> ours = whereIs(getpid());
    if (!ours || ours->terminal == 0) {
      fprintf(stderr, "no terminal of our own\n");
      _exit(3);
    }
    bool ok = true;
    for (const ChildKind kind : {ChildKind::command, ChildKind::client}) {
      const bool command = kind == ChildKind::command;
      const char* name = command ? "command" : "client";
      writeFile(log, "");
      const std::string script = writeScript(tmp.path(), name, body);
      const Executed result = runProcess(ProcessRequest{script, {script}, "", kind});
      const std::string text = readFile(log);
      const std::optional<std::vector<Where>> tree = parseWhereLines(text);
      std::string wrong;
      if (result.error) {
        wrong = result.error->message;
      } else if (!tree || tree->size() != 2) {
        wrong = "not two lines";
      } else {
        wrong = misplaced(*ours, command ? 0 : ours->terminal, *tree);
      }
      if (!wrong.empty()) {
        fprintf(stderr, "%s: %s\nwe are %ld in session %ld on terminal %ld; seen:\n%s", name,
                wrong.c_str(), ours->pid, ours->session, ours->terminal, text.c_str());
        ok = false;
      }
    }
    _exit(ok ? 0 : 1);
  };
  EXPECT_EXIT(check(), ::testing::ExitedWithCode(0), "");
}

TEST_F(RunProcessTest, NonExecutableFileCannotBeStarted) {
  // Even root needs at least one execute bit.
  const std::string file = writeFile(tmp / "plain", "#!/bin/sh\necho ran\n", 0644);
  const Executed result = runProcess(ProcessRequest{file, {file}, "", ChildKind::command});
  EXPECT_EQ(result.output, "");
  ASSERT_TRUE(result.error);
  EXPECT_EQ(result.error->message, "fork/exec " + file + ": permission denied");
}

TEST_F(RunProcessTest, WorkingDirectoryProblems) {
  const std::string script = writeScript(tmp.path(), "prog", "echo ran");
  const std::string file = writeFile(tmp / "file", "");
  struct Case {
    std::string dir;
    std::string want;
  };
  const Case cases[] = {
      {tmp / "missing", "chdir " + tmp / "missing" + ": no such file or directory"},
      {tmp / "file/sub", "chdir " + tmp / "file/sub" + ": not a directory"},
      // The directory can be looked at; only starting the program in it fails.
      {file, "fork/exec " + script + ": not a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dir);
    const Executed result = runProcess(ProcessRequest{script, {script}, c.dir, ChildKind::command});
    EXPECT_EQ(result.output, "");
    ASSERT_TRUE(result.error);
    EXPECT_EQ(result.error->message, c.want);
  }
}

// A program that could not be started is told apart from one that ends with the same exit code,
// and the failure is that of its own child, however many threads start children at once.
TEST_F(RunProcessTest, StartFailuresStayWithTheirChild) {
  const std::string missing = tmp / "missing";
  const std::string exits127 = writeScript(tmp.path(), "exits127", "echo own; exit 127");
  const std::string fine = writeScript(tmp.path(), "fine", "echo fine");
  struct Case {
    std::string program;
    std::string dir;
    std::string output;
    std::optional<std::string> error;
  };
  const Case cases[] = {
      {missing, "", "", "fork/exec " + missing + ": no such file or directory"},
      {exits127, "", "own\n", "exit status 127"},
      {fine, "", "fine\n", std::nullopt},
      {fine, tmp / "gone", "", "chdir " + tmp / "gone" + ": no such file or directory"},
      {exits127, "", "own\n", "exit status 127"},
  };
  constexpr size_t threads = 12;
  constexpr size_t runs = 40;
  std::vector<std::vector<std::string>> wrong(threads);
  std::latch ready(threads);
  std::vector<std::thread> starters;
  for (size_t t = 0; t < threads; ++t) {
    starters.emplace_back([&, t] {
      ready.arrive_and_wait();
      for (size_t run = 0; run < runs; ++run) {
        const Case& c = cases[(t + run) % std::size(cases)];
        const Executed got =
            runProcess(ProcessRequest{c.program, {c.program}, c.dir, ChildKind::command});
        const std::optional<std::string> error =
            got.error ? std::optional<std::string>(got.error->message) : std::nullopt;
        if (got.output != c.output || error != c.error)
          wrong[t].push_back(c.program + ": " + got.output + (error ? *error : "no error"));
      }
    });
  }
  for (std::thread& starter : starters)
    starter.join();
  for (size_t t = 0; t < threads; ++t) {
    SCOPED_TRACE(t);
    EXPECT_EQ(wrong[t], std::vector<std::string>());
  }
}

TEST_F(RunProcessTest, WithoutCaptureOutputGoesNowhere) {
  const std::string script = writeScript(
      tmp.path(), "prog",
      // The shell's own streams: a redirection on readlink would show up there.
      "readlink /proc/$$/fd/1 /proc/$$/fd/2 | cat > " + tmp / "where" + "\necho lost\nexit 4");
  const Executed result = runProcess(ProcessRequest{script, {script}, "", ChildKind::client});
  EXPECT_EQ(result.output, "");
  ASSERT_TRUE(result.error);
  EXPECT_EQ(result.error->message, "exit status 4");
  EXPECT_EQ(readFile(tmp / "where"), "/dev/null\n/dev/null\n");
}

// A process limit refuses the start: an error value, no child, no abort.
TEST(RunProcessDeathTest, AProcessLimitIsAnErrorValue) {
  GTEST_FLAG_SET(death_test_style, "fast");
  const auto check = [] {
    alarm(60);
    if (!forbidNewProcesses())
      _exit(3);
    const Executed result =
        runProcess(ProcessRequest{"/bin/true", {"/bin/true"}, "", ChildKind::command});
    const bool refused =
        result.error &&
        result.error->message == "fork/exec /bin/true: resource temporarily unavailable";
    if (!refused)
      fprintf(stderr, "got: %s\n", result.error ? result.error->message.c_str() : "no error");
    // Nothing was started, so there is nothing to wait for.
    _exit(refused && waitpid(-1, nullptr, WNOHANG) < 0 && errno == ECHILD ? 0 : 1);
  };
  EXPECT_EXIT(check(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace sightcheck
