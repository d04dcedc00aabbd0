#include "children.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <vector>

#include "fd.h"

extern char** environ;

namespace sightcheck {

namespace {

// Written once by recordStartSignals before any thread runs; read by every start.
sigset_t ignoredSignals;
sigset_t startMask;
bool startSignalsRecorded = false;

struct Registered {
  pid_t pid;  // also its process group, which outlives it while it is unreaped
  ChildKind kind;
};

std::mutex registryMutex;
std::condition_variable registryChanged;  // a child left, or a start ended
std::vector<Registered> registry;
size_t starting = 0;         // starts between the refusal check and registration
bool startsRefused = false;  // once set, no start begins

bool inSet(ChildSet set, ChildKind kind) {
  return set == ChildSet::all || kind == ChildKind::command;
}

// Runs in the child, which may share the parent's memory (vfork): no allocation, no locks,
// nothing but system calls, and one write of the errno that made it fail.
[[noreturn]] void becomeChild(const ChildPlan& plan, int reportFd) {
  // Every signal is blocked here (see startChild), so no handler of ours runs before this.
  struct sigaction action {};
  for (int signal = 1; signal < NSIG; ++signal) {
    if (signal == SIGKILL || signal == SIGSTOP)
      continue;
    action.sa_handler =
        startSignalsRecorded && sigismember(&ignoredSignals, signal) == 1 ? SIG_IGN : SIG_DFL;
    sigaction(signal, &action, nullptr);
  }
  int err = 0;
  // A group of its own, so that a stop can end the child's whole tree; in our session, whose
  // scheduling group (where the kernel groups by session) it then shares with us.
  if (setpgid(0, 0) < 0)
    err = errno;
  if (err == 0 && plan.kind == ChildKind::command) {
    // A command gives up our terminal, for itself and all it starts: git and ssh then fail at
    // once rather than prompt. Not leading the session, it detaches no one else.
    const int terminal = open("/dev/tty", O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (terminal >= 0) {
      if (ioctl(terminal, TIOCNOTTY) < 0)
        err = errno;
      close(terminal);
    }
  }
  const int input = err == 0 ? open("/dev/null", O_RDONLY) : -1;
  if (err == 0 && (input < 0 || dup2(input, STDIN_FILENO) < 0))
    err = errno;
  int output = plan.kind == ChildKind::command ? plan.outputFd : -1;
  if (err == 0 && output < 0 && (output = open("/dev/null", O_WRONLY)) < 0)
    err = errno;
  if (err == 0 && (dup2(output, STDOUT_FILENO) < 0 || dup2(output, STDERR_FILENO) < 0))
    err = errno;
  if (err == 0) {
    // Whatever the tool itself inherited beyond the standard three is no business of its
    // children; the report pipe closes itself at exec.
    if (reportFd > STDERR_FILENO + 1)
      syscall(SYS_close_range, STDERR_FILENO + 1, reportFd - 1, 0);
    syscall(SYS_close_range, reportFd + 1, ~0U, 0);
    if (plan.dir != nullptr && chdir(plan.dir) != 0)
      err = errno;
  }
  if (err == 0) {
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, startSignalsRecorded ? &startMask : &none, nullptr);
    execve(plan.program, plan.argv, plan.envp != nullptr ? plan.envp : environ);
    err = errno;
  }
  (void)!write(reportFd, &err, sizeof err);
  _exit(127);
}

// vfork spares posix_spawn's fresh stack per child, whose unmapping flushed the TLB of every CPU
// that ran one of the pool's threads. Where vfork becomes fork (ThreadSanitizer), the same
// report pipe still tells the parent whether the exec happened.
int forkAndExec(const ChildPlan& plan, pid_t& pid) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0)
    return errno;
  Fd reportRead(fds[0]);
  Fd reportWrite(fds[1]);
  // A child sharing our memory must never run one of our handlers.
  sigset_t all;
  sigset_t previous;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &previous);
  pid = vfork();
  if (pid == 0)
    becomeChild(plan, reportWrite.get());
  const int forkError = pid < 0 ? errno : 0;
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (forkError != 0)
    return forkError;
  reportWrite.reset();
  // Nothing to read means the exec happened: the pipe closed with it.
  int err = 0;
  ssize_t n;
  while ((n = read(reportRead.get(), &err, sizeof err)) < 0 && errno == EINTR) {
  }
  if (n != static_cast<ssize_t>(sizeof err))
    return 0;
  while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  pid = -1;
  return err;
}

// Caller holds registryMutex.
void signalRegistered(ChildSet set, int signal) {
  for (const Registered& child : registry) {
    if (inSet(set, child.kind))
      kill(-child.pid, signal);
  }
}

}  // namespace

void recordStartSignals() {
  sigemptyset(&ignoredSignals);
  for (int signal = 1; signal < NSIG; ++signal) {
    struct sigaction current {};
    if (sigaction(signal, nullptr, &current) == 0 && current.sa_handler == SIG_IGN)
      sigaddset(&ignoredSignals, signal);
  }
  pthread_sigmask(SIG_SETMASK, nullptr, &startMask);
  startSignalsRecorded = true;
}

bool ignoredAtStart(int signal) {
  return startSignalsRecorded && sigismember(&ignoredSignals, signal) == 1;
}

ChildStart::ChildStart() {
  std::lock_guard<std::mutex> lock(registryMutex);
  if (startsRefused)
    return;
  underWay = true;
  ++starting;
}

ChildStart::~ChildStart() {
  if (!underWay)
    return;
  std::lock_guard<std::mutex> lock(registryMutex);
  --starting;
  registryChanged.notify_all();
}

void ChildStart::registerChild(pid_t pid, ChildKind kind) {
  std::lock_guard<std::mutex> lock(registryMutex);
  registry.push_back(Registered{pid, kind});
  // The stop gave up waiting for this start: end the child as the stop would have.
  if (startsRefused)
    kill(-pid, kind == ChildKind::command ? SIGKILL : SIGTERM);
}

int startChild(const ChildPlan& plan, pid_t& pid) {
  pid = -1;
  ChildStart start;
  if (start.refused())
    return EINTR;
  const int err = forkAndExec(plan, pid);
  if (err == 0)
    start.registerChild(pid, plan.kind);
  return err;
}

int waitChild(pid_t pid, int& status) {
  // Seen exited but not reaped, so the pid (and its group) cannot be recycled while registered.
  siginfo_t exited{};
  int err = 0;
  while (waitid(P_PID, static_cast<id_t>(pid), &exited, WEXITED | WNOWAIT) < 0) {
    if (errno != EINTR) {
      err = errno;
      break;
    }
  }
  std::lock_guard<std::mutex> lock(registryMutex);
  while (err == 0 && waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR)
      err = errno;
  }
  std::erase_if(registry, [pid](const Registered& child) { return child.pid == pid; });
  registryChanged.notify_all();
  return err;
}

bool refuseNewChildren(std::chrono::milliseconds bound) {
  std::unique_lock<std::mutex> lock(registryMutex);
  startsRefused = true;
  return registryChanged.wait_for(lock, bound, [] { return starting == 0; });
}

void signalChildren(ChildSet set, int signal) {
  std::lock_guard<std::mutex> lock(registryMutex);
  signalRegistered(set, signal);
}

bool waitForChildren(ChildSet set, std::chrono::milliseconds bound) {
  std::unique_lock<std::mutex> lock(registryMutex);
  return registryChanged.wait_for(lock, bound, [set] {
    for (const Registered& child : registry) {
      if (inSet(set, child.kind))
        return false;
    }
    return true;
  });
}

}  // namespace sightcheck
