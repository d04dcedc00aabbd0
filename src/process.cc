#include "process.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

#include "fd.h"
#include "signals.h"
#include "text.h"

extern char** environ;

namespace sightcheck {

namespace {

bool isExecutableFile(const std::string& path) {
  struct stat info {};
  if (stat(path.c_str(), &info) != 0)
    return false;
  return !S_ISDIR(info.st_mode) && (info.st_mode & 0111) != 0;
}

}  // namespace

std::optional<std::string> lookPath(std::string_view name, std::string_view pathVariable) {
  if (pathVariable.empty())
    return std::nullopt;
  size_t start = 0;
  while (start <= pathVariable.size()) {
    size_t end = pathVariable.find(':', start);
    if (end == std::string_view::npos)
      end = pathVariable.size();
    std::string_view entry = pathVariable.substr(start, end - start);
    std::string candidate(entry.empty() ? std::string_view(".") : entry);
    candidate.push_back('/');
    candidate.append(name);
    if (isExecutableFile(candidate)) {
      if (candidate[0] == '/')
        return candidate;
      // A relative program would be resolved in the child's new directory: pin it to ours.
      const std::string cwd = currentDirectory();
      if (cwd.empty())
        return std::nullopt;
      return joinPath(cwd, candidate);
    }
    start = end + 1;
  }
  return std::nullopt;
}

std::string signalName(int signal) {
  const char* description = sigdescr_np(signal);
  if (description == nullptr)
    return "signal " + std::to_string(signal);
  return lowerInitial(description);
}

std::optional<std::string> waitStatusText(int status) {
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0)
      return std::nullopt;
    return "exit status " + std::to_string(WEXITSTATUS(status));
  }
  if (WIFSIGNALED(status)) {
    std::string text = "signal: " + signalName(WTERMSIG(status));
    if (WCOREDUMP(status))
      text += " (core dumped)";
    return text;
  }
  return "unexpected wait status " + std::to_string(status);
}

namespace {

#if defined(__SANITIZE_THREAD__)

class SpawnSetup {
 public:
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
  }
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
};

// ThreadSanitizer turns vfork into fork, where the child's report could not reach us.
int startChild(pid_t& pid, const ProcessRequest& request, int outputFd, char* const* argv) {
  SpawnSetup setup;
  posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (outputFd >= 0) {
    posix_spawn_file_actions_adddup2(&setup.actions, outputFd, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&setup.actions, outputFd, STDERR_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&setup.actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&setup.actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  }
  posix_spawn_file_actions_addclosefrom_np(&setup.actions, STDERR_FILENO + 1);
  if (!request.dir.empty())
    posix_spawn_file_actions_addchdir_np(&setup.actions, request.dir.c_str());
  sigset_t none;
  sigset_t all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&setup.attributes, &none);
  posix_spawnattr_setsigdefault(&setup.attributes, &all);
  posix_spawnattr_setflags(&setup.attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  return posix_spawn(&pid, request.program.c_str(), &setup.actions, &setup.attributes, argv,
                     environ);
}

#else

// What the child needs, all prepared before the vfork: the child may only make system calls.
struct ChildPlan {
  const char* program;
  char* const* argv;
  const char* dir;  // nullptr: the tool's own
  int outputFd;     // -1: the null device
  volatile int* failure;
};

// Runs in the vfork child, on the parent's memory: no allocation, no locks, nothing but calls
// that are safe after a fork, and the one store of the errno that made it fail.
[[noreturn]] void becomeChild(const ChildPlan& plan) {
  // The tool ignores SIGPIPE and blocks or catches others; an ignored signal would survive exec.
  struct sigaction defaultAction {};
  defaultAction.sa_handler = SIG_DFL;
  for (int signal = 1; signal < NSIG; ++signal) {
    if (signal != SIGKILL && signal != SIGSTOP)
      sigaction(signal, &defaultAction, nullptr);
  }
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  int err = 0;
  const int input = open("/dev/null", O_RDONLY);
  if (input < 0 || dup2(input, STDIN_FILENO) < 0)
    err = errno;
  int output = plan.outputFd;
  if (err == 0 && output < 0 && (output = open("/dev/null", O_WRONLY)) < 0)
    err = errno;
  if (err == 0 && (dup2(output, STDOUT_FILENO) < 0 || dup2(output, STDERR_FILENO) < 0))
    err = errno;
  if (err == 0) {
    // Whatever the tool itself inherited beyond the standard three is no business of its children.
    syscall(SYS_close_range, STDERR_FILENO + 1, ~0U, 0);
    if (plan.dir != nullptr && chdir(plan.dir) != 0)
      err = errno;
  }
  if (err == 0) {
    execve(plan.program, plan.argv, environ);
    err = errno;
  }
  *plan.failure = err;
  _exit(127);
}

// vfork spares posix_spawn's fresh stack per child, whose unmapping flushed the TLB of every CPU
// that ran one of the pool's threads. The parent resumes once the child has exec'd or died.
pid_t forkChild(const ChildPlan* plan) {
  const pid_t pid = vfork();
  if (pid == 0)
    becomeChild(*plan);
  return pid;
}

int startChild(pid_t& pid, const ProcessRequest& request, int outputFd, char* const* argv) {
  volatile int failure = 0;
  const ChildPlan plan{request.program.c_str(), argv,
                       request.dir.empty() ? nullptr : request.dir.c_str(), outputFd, &failure};
  pid = forkChild(&plan);
  if (pid < 0)
    return errno;
  if (failure == 0)
    return 0;
  const int err = failure;
  while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  pid = -1;
  return err;
}

#endif

}  // namespace

Executed runProcess(const ProcessRequest& request) {
  Executed result;
  Fd readEnd;
  Fd writeEnd;
  if (request.captureOutput) {
    int fds[2];
    // Both ends close-on-exec: a sibling thread's child must not keep our write end open.
    if (pipe2(fds, O_CLOEXEC) != 0) {
      result.error = systemError("fork/exec " + request.program, errno);
      return result;
    }
    readEnd.reset(fds[0]);
    writeEnd.reset(fds[1]);
  }
  std::vector<char*> argv;
  argv.reserve(request.argv.size() + 1);
  for (const std::string& argument : request.argv)
    argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);

  pid_t pid = -1;
  int rc = EINTR;  // the tool is stopping on a signal: nothing more is started
  if (beginSpawn()) {
    rc = startChild(pid, request, request.captureOutput ? writeEnd.get() : -1, argv.data());
    // Registered before a stop can look, so that a signal to the tool reaches this child too.
    endSpawn(rc == 0 ? pid : -1);
  }
  writeEnd.reset();  // or the end of the output never comes
  if (rc != 0) {
    // A missing directory and a missing program fail the start with the same ENOENT; the
    // directory is looked at only then, which spares a stat per child on the common path. A
    // directory that can be looked at but not entered is the start failing.
    struct stat info {};
    if (!request.dir.empty() && stat(request.dir.c_str(), &info) != 0) {
      result.error = systemError("chdir " + request.dir, errno);
    } else {
      result.error = systemError("fork/exec " + request.program, rc);
    }
    return result;
  }

  if (request.captureOutput) {
    // Read to the end before waiting: a child blocked on a full pipe never exits.
    // A read failure ends the output early; the wait below still tells how the child ended.
    (void)readAll(readEnd.get(), result.output);
    readEnd.reset();
  }

  // Seen exited but not reaped, so the pid cannot be recycled before it leaves the registry.
  siginfo_t exited{};
  while (waitid(P_PID, static_cast<id_t>(pid), &exited, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
  }
  int status = 0;
  if (const int err = reapChild(pid, status); err != 0) {
    result.error = systemError("wait", err);
    return result;
  }
  if (std::optional<std::string> text = waitStatusText(status)) {
    result.error = Error{std::move(*text), {}};
  }
  return result;
}

}  // namespace sightcheck
