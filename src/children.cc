#include "children.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <vector>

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

// Where a child whose program could not be started leaves the errno that stopped it. Shared
// memory, so that it reaches the parent whether the child runs on the parent's memory (vfork) or
// on a copy of it (where ThreadSanitizer turns vfork into fork). Each starting thread has its
// own, as it waits for the child it started before it starts another.
struct ExecReport {
  volatile int* slot = nullptr;  // a page of its own, mapped at the thread's first start
  pid_t child = -1;              // the child that may write it

  ~ExecReport() {
    if (slot != nullptr)
      munmap(const_cast<int*>(slot), sizeof(int));
  }
};
thread_local ExecReport execReport;

// Runs in the child, which may share the parent's memory (vfork): no allocation, no locks,
// nothing but system calls, and one store of the errno that made it fail.
[[noreturn]] void becomeChild(const ChildPlan& plan, volatile int* failure) {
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
    // Whatever the tool itself inherited beyond the standard three is no business of its children.
    syscall(SYS_close_range, STDERR_FILENO + 1, ~0U, 0);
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
  *failure = err;
  _exit(127);
}

// vfork spares posix_spawn's fresh stack per child, whose unmapping flushed the TLB of every CPU
// that ran one of the pool's threads. The parent learns whether the program started only once the
// child has ended (see waitChild): where vfork becomes fork it could not know sooner.
int forkAndExec(const ChildPlan& plan, pid_t& pid) {
  ExecReport& report = execReport;
  if (report.slot == nullptr) {
    void* page =
        mmap(nullptr, sizeof(int), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (page == MAP_FAILED)
      return errno;
    report.slot = static_cast<volatile int*>(page);
  }
  *report.slot = 0;
  // A child sharing our memory must never run one of our handlers.
  sigset_t all;
  sigset_t previous;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &previous);
  pid = vfork();
  if (pid == 0)
    becomeChild(plan, report.slot);
  const int forkError = pid < 0 ? errno : 0;
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (forkError != 0)
    return forkError;
  report.child = pid;
  return 0;
}

// Signals the process group that the child pid leads. Where vfork becomes fork, a child may not
// have made its group yet; it has started nothing then, so the signal to it alone reaches its
// whole tree.
void signalGroup(pid_t pid, int signal) {
  if (kill(-pid, signal) != 0 && errno == ESRCH)
    kill(pid, signal);
}

// Caller holds registryMutex.
void signalRegistered(ChildSet set, int signal) {
  for (const Registered& child : registry) {
    if (inSet(set, child.kind))
      signalGroup(child.pid, signal);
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
    signalGroup(pid, kind == ChildKind::command ? SIGKILL : SIGTERM);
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

int waitChild(pid_t pid, int& status, int& execError) {
  execError = 0;
  // Seen exited but not reaped, so the pid (and its group) cannot be recycled while registered.
  siginfo_t exited{};
  int err = 0;
  while (waitid(P_PID, static_cast<id_t>(pid), &exited, WEXITED | WNOWAIT) < 0) {
    if (errno != EINTR) {
      err = errno;
      break;
    }
  }
  if (execReport.child == pid) {
    // The child has ended, so its store, if it made one, is done.
    if (err == 0)
      execError = *execReport.slot;
    execReport.child = -1;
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
