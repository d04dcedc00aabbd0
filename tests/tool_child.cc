/*
 * Starts the tool as a child process with chosen streams, environment and user, and follows it to
 * its end. The constructor spawns it in its own process group; the wait functions poll without
 * blocking and share the stored status, so the child is reaped just once, and the destructor kills
 * and reaps one that is still unreaped. Output sent to temporary files can be read while the tool
 * runs. Because the constructor makes the test process a subreaper, processes the tool leaves
 * behind become our children, and reapLeftovers and awaitLeftovers can find them.
 */
#include "tool_child.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <string_view>

#include <gtest/gtest.h>

#include "process_fixtures.h"
#include "testing.h"

extern char** environ;

namespace sightcheck {

namespace {

// The polling loops add up their 10 ms pauses against this limit, about 6000 rounds; time spent
// outside the pauses is not counted, so the real limit is somewhat longer.
constexpr int hangGuardMilliseconds = 60000;

void pause10ms() {
  const struct timespec step { 0, 10 * 1000 * 1000 };
  // A signal may cut the pause short; the callers only poll, so that merely brings the next round
  // forward.
  nanosleep(&step, nullptr);
}

std::vector<std::string> startingEnvironment(Environment which) {
  if (which == Environment::inherited)
    return childEnvironment({}, {});
  std::vector<std::string> environment = {
      "HOME=" + testHome(),    "XDG_CONFIG_HOME=" + testHome() + "/.config",
      "GIT_CONFIG_NOSYSTEM=1", "LC_ALL=C",
      "GIT_TERMINAL_PROMPT=0", "PATH=/usr/bin:/bin"};
  // The child must agree with the test process on the time zone, or local dates such as
  // localDate() could differ between them.
  if (const char* tz = getenv("TZ"))
    environment.push_back(std::string("TZ=") + tz);
  return environment;
}

// The start of a command line that runs the rest of it as unusedUserId(), empty for another user
// than root; nothing, after a test failure, when root cannot drop its privileges.
std::optional<std::vector<std::string>> unprivilegedPrefix() {
  if (geteuid() != 0)
    return std::vector<std::string>{};
  const uid_t user = unusedUserId();
  const std::string id = std::to_string(user);
  // The "--" ends setpriv's own options, so whatever is appended is taken as the command. The full
  // path matters because posix_spawn does not search PATH.
  std::vector<std::string> prefix = {"/usr/bin/setpriv", "--reuid=" + id, "--regid=" + id,
                                     "--clear-groups", "--"};
  // Tried alone first, so that a failed drop fails the test in its own words rather than as a
  // failure of the tool.
  std::vector<std::string> probe = prefix;
  probe.push_back("/bin/true");
  const RunResult tried = runProgram(probe);
  if (tried.exitCode() != 0) {
    std::string reason = tried.err.empty() ? "setpriv failed" : tried.err;
    if (reason.back() == '\n')
      reason.pop_back();
    ADD_FAILURE() << rootCannotBecome(user, reason);
    return std::nullopt;
  }
  return prefix;
}

}  // namespace

// Returns early, with nothing spawned and no descriptor opened, when root cannot drop its
// privileges; callers check started() before relying on a child.
ToolChild::ToolChild(const ToolOptions& options) {
  // Orphans of the tool come to us, so none can hide behind init.
  prctl(PR_SET_CHILD_SUBREAPER, 1);

  std::vector<std::string> argv;
  if (options.unprivileged) {
    std::optional<std::vector<std::string>> prefix = unprivilegedPrefix();
    if (!prefix)
      return;
    argv = std::move(*prefix);
  }

  std::vector<std::string> environment =
      editedEnvironment(startingEnvironment(options.environment), options.setEnv, options.unsetEnv);

  // The child carries these actions out in the order they are added: streams first, then the
  // directory, then the closing of everything from 3 up. Closing earlier would take away the
  // descriptors the streams are copied from.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  int inputRead = -1;
  int outputWrite = -1;

  switch (options.in) {
    case Stream::file: {
      const int in = temporaryFile();
      // pwrite leaves the file offset at 0. The child's copy shares that offset, so a plain write
      // here would leave it reading from the end.
      if (pwrite(in, options.input.data(), options.input.size(), 0) !=
          static_cast<ssize_t>(options.input.size())) {
        ADD_FAILURE() << "cannot write the tool's input";
      }
      inputRead = in;
      posix_spawn_file_actions_adddup2(&actions, in, 0);
      break;
    }
    case Stream::null:
      posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
      break;
    case Stream::closed:
      posix_spawn_file_actions_addclose(&actions, 0);
      break;
    case Stream::given:
      posix_spawn_file_actions_adddup2(&actions, options.given[0], 0);
      break;
    case Stream::pipe:
    case Stream::endedPipe: {
      int fds[2];
      // Close-on-exec keeps our write end out of the child, which would otherwise never see the
      // end of its input. The copy made by dup2 does not inherit the flag.
      EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
      inputRead = fds[0];
      inputPipe = fds[1];
      posix_spawn_file_actions_adddup2(&actions, fds[0], 0);
      break;
    }
  }
  const auto output = [&](Stream stream, int fd, int& file) {
    switch (stream) {
      case Stream::file:
        file = temporaryFile();
        posix_spawn_file_actions_adddup2(&actions, file, fd);
        break;
      case Stream::null:
        posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", O_WRONLY, 0);
        break;
      case Stream::closed:
        posix_spawn_file_actions_addclose(&actions, fd);
        break;
      case Stream::given:
        posix_spawn_file_actions_adddup2(&actions, options.given[fd], fd);
        break;
      case Stream::pipe: {
        int fds[2];
        EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
        outputPipe = fds[0];
        outputWrite = fds[1];
        posix_spawn_file_actions_adddup2(&actions, fds[1], fd);
        break;
      }
      case Stream::endedPipe:
        ADD_FAILURE() << "an ended pipe is for standard input only";
        posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", O_WRONLY, 0);
        break;
    }
  };
  output(options.out, 1, outFile);
  output(options.err, 2, errFile);
  if (!options.dir.empty())
    posix_spawn_file_actions_addchdir_np(&actions, options.dir.c_str());
  // Descriptors the test process inherited from its own runner stay behind.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none;
  sigset_t all;
  sigemptyset(&none);
  sigfillset(&all);
  // Blocked and ignored signals survive exec. The test process ignores SIGPIPE, so without the
  // reset the tool would start with it ignored too.
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  // Group 0 makes the child the leader of a new group, so that kill(-child) reaches its
  // descendants in that group but not the test process.
  posix_spawnattr_setpgroup(&attributes, 0);
  posix_spawnattr_setflags(&attributes,
                           POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

  argv.insert(argv.end(), options.wrapper.begin(), options.wrapper.end());
  argv.push_back(SIGHTCHECK_BINARY);
  // The program is whatever comes first: setpriv when privileges are dropped, else the wrapper,
  // else the tool itself.
  const std::string program = argv[0];
  argv.insert(argv.end(), options.args.begin(), options.args.end());
  const int rc = posix_spawn(&child, program.c_str(), &actions, &attributes,
                             nullTerminated(argv).data(), nullTerminated(environment).data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  // posix_spawn returns the error number instead of setting errno. Resetting child to -1 keeps the
  // later kill and wait calls off an unspecified process id.
  if (rc != 0) {
    child = -1;
    ADD_FAILURE() << "posix_spawn " << program << ": " << strerror(rc);
  }
  if (inputRead >= 0)
    close(inputRead);
  if (outputWrite >= 0)
    close(outputWrite);
  // Nobody reads the output pipe: the tool's first write to it breaks.
  if (outputPipe >= 0) {
    close(outputPipe);
    outputPipe = -1;
  }
  // Written once the tool runs, so that input beyond the pipe's capacity cannot hold us here.
  if (inputPipe >= 0 && child > 0 && !options.input.empty())
    writeInput(options.input);
  if (options.in == Stream::endedPipe)
    closeInput();
}

ToolChild::~ToolChild() {
  // Once reaped, the id may belong to another process, so the kill depends on status still being
  // -1, a value no finished child reports.
  if (child > 0 && status == -1) {
    kill(-child, SIGKILL);
    int ignored = 0;
    while (waitpid(child, &ignored, 0) < 0 && errno == EINTR) {
    }
  }
  for (const int fd : {outFile, errFile, inputPipe, outputPipe}) {
    if (fd >= 0)
      close(fd);
  }
}

// May be called repeatedly: later calls return the stored raw status. After a timeout that status
// is the one from SIGKILL, so exitCode() gives -1.
int ToolChild::wait() {
  if (child <= 0 || status != -1)
    return status;
  for (int waited = 0;; waited += 10) {
    int got = 0;
    const pid_t done = waitpid(child, &got, WNOHANG);
    if (done == child) {
      status = got;
      return status;
    }
    if (done < 0 && errno != EINTR) {
      ADD_FAILURE() << "waitpid: " << strerror(errno);
      return status;
    }
    if (waited >= hangGuardMilliseconds) {
      ADD_FAILURE() << "the tool did not end within a minute; killed";
      kill(-child, SIGKILL);
      while (waitpid(child, &got, 0) < 0 && errno == EINTR) {
      }
      status = got;
      return status;
    }
    pause10ms();
  }
}

void ToolChild::writeInput(const std::string& text) {
  ASSERT_GE(inputPipe, 0) << "standard input is no pipe";
  // A short write counts as a failure. With SIGPIPE ignored, a tool that has already ended makes
  // write fail here instead of ending the test process.
  ASSERT_EQ(write(inputPipe, text.data(), text.size()), static_cast<ssize_t>(text.size()));
}

void ToolChild::closeInput() {
  ASSERT_GE(inputPipe, 0) << "standard input is no pipe, or closed already";
  close(inputPipe);
  inputPipe = -1;
}

bool ToolChild::waitForErr(const std::string& text) {
  return waitFor(true, text);
}

bool ToolChild::waitForOut(const std::string& text) {
  return waitFor(false, text);
}

// Returns false without a test failure when the tool ends and the text never came; only the
// timeout reports one, and it leaves the tool running.
bool ToolChild::waitFor(bool onErr, const std::string& text) {
  const auto written = [&] { return (onErr ? err() : out()).find(text) != std::string::npos; };
  for (int waited = 0; waited < hangGuardMilliseconds; waited += 10) {
    if (written())
      return true;
    int got = 0;
    // The status is kept for wait(), since a child can be reaped only once. The output is then
    // searched again, as the text may have been written between the last look and the exit.
    if (status == -1 && waitpid(child, &got, WNOHANG) == child)
      status = got;
    if (status != -1)
      return written();
    pause10ms();
  }
  ADD_FAILURE() << "no \"" << text << "\" on standard " << (onErr ? "error" : "output")
                << " within a minute";
  return false;
}

std::string ToolChild::out() const {
  return readDescriptor(outFile);
}

std::string ToolChild::err() const {
  return readDescriptor(errFile);
}

int ToolRun::exitCode() const {
  // Exit code 3 arrives as raw status 768 and gives 3; death by SIGKILL arrives as 9 and gives -1.
  return status >= 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

ToolRun runTool(const ToolOptions& options) {
  ToolChild tool(options);
  ToolRun run;
  if (!tool.started())
    return run;
  // Waiting first makes sure that all the tool itself wrote is in the files when they are read.
  run.status = tool.wait();
  run.out = tool.out();
  run.err = tool.err();
  return run;
}

// Our children as /proc tells them, running or not; an orphan may be given to any of our threads.
std::vector<pid_t> childrenOfOurs() {
  std::vector<pid_t> children;
  DIR* tasks = opendir("/proc/self/task");
  if (tasks == nullptr)
    return children;
  while (const dirent* task = readdir(tasks)) {
    if (task->d_name[0] == '.')
      continue;
    const std::string path = std::string("/proc/self/task/") + task->d_name + "/children";
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    // A thread may end between the listing and the open; its entry is skipped.
    if (fd < 0)
      continue;
    const std::string text = readDescriptor(fd);
    close(fd);
    // The ids are separated by spaces: "12 34 " yields 12, then 34, and the trailing space adds no
    // empty entry.
    size_t start = 0;
    while (start < text.size()) {
      size_t end = text.find(' ', start);
      if (end == std::string::npos)
        end = text.size();
      if (end > start)
        children.push_back(static_cast<pid_t>(std::stol(text.substr(start, end - start))));
      start = end + 1;
    }
  }
  closedir(tasks);
  return children;
}

// Kills and reaps until no child is left and returns how many were reaped. The list is read anew
// each round because killing a process hands its own children to us. waitpid(-1) takes any child,
// so a ToolChild still in use would lose its status here.
int reapLeftovers() {
  int count = 0;
  for (int waited = 0; waited < hangGuardMilliseconds; waited += 10) {
    for (const pid_t pid : childrenOfOurs())
      kill(pid, SIGKILL);
    for (;;) {
      int status = 0;
      const pid_t pid = waitpid(-1, &status, WNOHANG);
      if (pid > 0) {
        ++count;
        continue;
      }
      if (pid < 0 && errno == EINTR)
        continue;
      if (pid < 0)
        return count;  // ECHILD: nothing is left
      break;
    }
    // A killed child that has not become reapable yet: counted once it is reaped.
    pause10ms();
  }
  ADD_FAILURE() << "children of the test process would not end";
  // Something was still alive at the timeout, so the result must not be 0 even if nothing was
  // reaped.
  return std::max(count, 1);
}

// Gives leftovers the chance to end by themselves and reaps them uncounted, returning 0. Those
// still running after the limit are killed, counted and reported as a failure.
int awaitLeftovers() {
  for (int waited = 0; waited < hangGuardMilliseconds; waited += 10) {
    for (;;) {
      int status = 0;
      const pid_t pid = waitpid(-1, &status, WNOHANG);
      if (pid > 0 || (pid < 0 && errno == EINTR))
        continue;
      if (pid < 0)
        return 0;  // ECHILD: nothing is left
      break;
    }
    pause10ms();
  }
  const int left = reapLeftovers();
  ADD_FAILURE() << left << " processes left by the tool still ran after a minute";
  return left;
}

}  // namespace sightcheck
