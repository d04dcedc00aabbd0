#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fd.h"
#include "journal_fixture.h"
#include "testing.h"
#include "tool_child.h"

// Another program on the same terminal may leave the shared description of a standard stream
// non-blocking. The tool neither changes that mode nor takes "not ready yet" for an end or a
// failure.

namespace sightcheck {
namespace {

// A pipe whose end for the tool has a non-blocking description, as another program sharing
// the stream may leave it; the pipe holds one page.
struct SharedPipe {
  Fd ours;
  Fd theirs;
  int capacity = 0;
};

SharedPipe nonBlockingPipe(bool toolReads) {
  int fds[2];
  SharedPipe pipe;
  if (pipe2(fds, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe2";
    return pipe;
  }
  pipe.ours.reset(fds[toolReads ? 1 : 0]);
  pipe.theirs.reset(fds[toolReads ? 0 : 1]);
  EXPECT_EQ(fcntl(pipe.theirs.get(), F_SETFL, fcntl(pipe.theirs.get(), F_GETFL) | O_NONBLOCK), 0);
  pipe.capacity = fcntl(pipe.ours.get(), F_SETPIPE_SZ, 4096);
  EXPECT_GT(pipe.capacity, 0);
  return pipe;
}

// True once fd holds bytes bytes unread; false after a minute.
bool waitUntilQueued(int fd, int bytes) {
  for (int step = 0; step < 6000; ++step) {
    int queued = 0;
    if (ioctl(fd, FIONREAD, &queued) != 0)
      return false;
    if (queued >= bytes)
      return true;
    usleep(10000);
  }
  ADD_FAILURE() << "the pipe never held " << bytes << " bytes";
  return false;
}

// Everything read from fd until its writers are gone; a minute without a byte fails.
std::string drain(int fd) {
  std::string text;
  for (;;) {
    struct pollfd ready {
      fd, POLLIN, 0
    };
    const int n = poll(&ready, 1, 60000);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0) {
      ADD_FAILURE() << "no end of the pipe within a minute";
      return text;
    }
    char buffer[512];  // a slow reader: a little at a time
    const ssize_t got = read(fd, buffer, sizeof buffer);
    if (got <= 0)
      return text;
    text.append(buffer, static_cast<size_t>(got));
  }
}

// By the name of the kernel's wait or, where the kernel names none, by the system call.
bool sleepsInPoll(const std::string& task) {
  if (readFile(task + "/wchan").find("poll") != std::string::npos)
    return true;
  const std::string call = readFile(task + "/syscall");  // "running" while it runs
  if (call.empty() || call[0] < '0' || call[0] > '9')
    return false;
  const long number = std::strtol(call.c_str(), nullptr, 10);
#ifdef SYS_poll
  if (number == SYS_poll)
    return true;
#endif
  return number == SYS_ppoll;
}

// True once a thread of the tool sleeps in poll (the main thread alone unless anyThread); false
// when the tool ends first, or after a minute.
bool waitUntilPolling(pid_t pid, bool anyThread = false) {
  const std::string proc = "/proc/" + std::to_string(pid);
  for (int step = 0; step < 6000; ++step) {
    std::vector<std::string> tasks = {proc};
    if (anyThread) {
      std::error_code ec;
      for (auto it = std::filesystem::directory_iterator(proc + "/task", ec);
           !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        tasks.push_back(it->path());
      }
    }
    for (const std::string& task : tasks) {
      if (sleepsInPoll(task))
        return true;
    }
    const std::string stat = readFile(proc + "/stat");
    const size_t close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] == 'Z')
      return false;
    usleep(10000);
  }
  ADD_FAILURE() << "the tool never waited in poll";
  return false;
}

class StreamsTest : public JournalTest {};

// Another program on the terminal may leave a shared description of standard input
// non-blocking: no line yet is no end of input, and both prompts still wait for ENTER.
TEST_F(StreamsTest, ANonBlockingStandardInputStillWaitsForEnter) {
  SharedPipe in = nonBlockingPipe(true);
  ToolOptions o = options(temp / "absent.md");
  o.in = Stream::given;
  o.given[0] = in.theirs.get();
  ToolChild tool(o);
  in.theirs.reset();
  ASSERT_TRUE(tool.waitForErr("Press <ENTER> to initiate the review process"));
  ASSERT_TRUE(waitUntilPolling(tool.pid()));
  EXPECT_EQ(tool.err().find("Opening "), std::string::npos) << "clients opened with no ENTER";
  ASSERT_EQ(write(in.ours.get(), "\n", 1), 1);
  ASSERT_TRUE(tool.waitForErr("Press <ENTER> to conclude review process"));
  ASSERT_TRUE(waitUntilPolling(tool.pid()));
  EXPECT_EQ(tool.out(), "") << "the entry came with no ENTER";
  ASSERT_EQ(write(in.ours.get(), "\n", 1), 1);
  const int status = tool.wait();
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  expectEntry(tool.out(), tip);
}

// The same for standard output: an entry longer than the pipe, read only once the pipe is full,
// comes out whole.
TEST_F(StreamsTest, ANonBlockingStandardOutputGetsTheWholeEntry) {
  SharedPipe out = nonBlockingPipe(false);
  tip = pushToOrigin(origin, out.capacity / 40);
  ToolOptions o = options(temp / "absent.md");
  o.out = Stream::given;
  o.given[1] = out.theirs.get();
  ToolChild tool(o);
  out.theirs.reset();
  ASSERT_TRUE(waitUntilQueued(out.ours.get(), out.capacity));
  const std::string entry = drain(out.ours.get());
  const int status = tool.wait();
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  expectEntry(entry, tip);
  EXPECT_EQ(tool.err().find("Could not write"), std::string::npos) << tool.err();
}

// And for standard error: a log longer than the pipe, read only once the pipe is full, loses no
// line.
TEST_F(StreamsTest, ANonBlockingStandardErrorLosesNoLogLine) {
  std::vector<std::string> paths = {repo};
  for (const char first : {'a', 'b', 'c'})
    paths.push_back(cloneOrigin(origin, temp / (first + std::string(220, 'x'))));
  std::sort(paths.begin(), paths.end());
  tip = pushToOrigin(origin, 2);  // all four behind
  SharedPipe err = nonBlockingPipe(false);
  const std::string journal = temp / "absent.md";
  ToolOptions o = options(journal);
  o.args = {"-gui", "/bin/true"};
  o.args.insert(o.args.end(), paths.begin(), paths.end());
  o.err = Stream::given;
  o.given[2] = err.theirs.get();
  ToolChild tool(o);
  err.theirs.reset();
  // Nothing read until the tool waits for room: every later line meets a full pipe first.
  ASSERT_TRUE(waitUntilPolling(tool.pid(), true)) << drain(err.ours.get());
  const std::string log = drain(err.ours.get());
  const int status = tool.wait();
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);

  std::vector<std::string> messages;
  for (const std::string& line : logLines(log)) {
    EXPECT_NE(stripLogHeader(line), line) << "a line without its header: " << line;
    messages.push_back(stripLogHeader(line));
  }
  ASSERT_GT(messages.size(), 6u) << log;
  std::sort(messages.begin() + 2, messages.begin() + 6);
  std::vector<std::string> want = {
      "Analyzing 4 git repositories...",
      "Legend: [!] = error; [M] = messy; [A] = ahead; [B] = behind; [F] = fetched; [S] = skipped;"};
  for (const std::string& path : paths)
    want.push_back("[   BF ] " + path);
  const auto listed = [&](const std::string& summary) {
    want.push_back(summary);
    for (const std::string& path : paths)
      want.push_back("  " + path);
  };
  want.push_back("Repositories with git errors: 0");
  want.push_back("Repositories with uncommitted changes: 0");
  want.push_back("Repositories ahead of origin master: 0");
  listed("Repositories behind origin master: 4");
  listed("Repositories with new content since the last review: 4");
  listed("Repositories to be included in the final report: 4");
  want.push_back("Repositories that were skipped: 0");
  listed("Repositories to be reviewed: 4");
  want.push_back("Press <ENTER> to initiate the review process (will open 4 review windows)...");
  for (const std::string& path : paths)
    want.push_back("Opening /bin/true at " + path);
  want.push_back("Found output path in environment variable: BRAMBLE_REVIEW_LOG=" + journal);
  want.push_back("Final report will appear in stdout.");
  want.push_back("Press <ENTER> to conclude review process and print code review log entry...");
  EXPECT_EQ(messages, want);
  EXPECT_EQ(log.back(), '\n');
}

}  // namespace
}  // namespace sightcheck
