#pragma once

// Every child of the tool is started, registered, waited for and reaped here, so that a stop
// can reach each one that runs and none that has been reaped.

#include <sys/types.h>

#include <chrono>
#include <string>

namespace sightcheck {

enum class ChildKind {
  // Output captured; a process group of its own in our session, without a controlling terminal
  // for it or anything it starts, so it can never read or write the terminal. A stop ends it, by
  // force after the grace period.
  command,
  // The user's window: standard streams on the null device, a process group of its own in our
  // session. A stop asks it to end but never forces it.
  client,
};

struct ChildPlan {
  const char* program;  // path of the file to run, used as given
  char* const* argv;    // argv[0] included, null-terminated
  const char* dir;      // working directory; nullptr: the tool's own
  int outputFd;         // standard output and error of a command; ignored for a client
  ChildKind kind;
  char* const* envp = nullptr;  // null-terminated; nullptr: the tool's own environment
};

// Notes which signals the tool found ignored and which it found blocked, so that children get
// them as the tool's caller gave them, whatever the tool does with them later. Call first thing
// in main, before any thread runs; without it children get every signal at its default and an
// empty mask.
void recordStartSignals();

// True when the signal was ignored as the tool started (see recordStartSignals).
bool ignoredAtStart(int signal);

// Starts a registered child; 0 or the errno that kept it from running (EINTR once new children
// are refused). Whether its program started is known only once it has ended (see waitChild).
// Safe from many threads; a thread waits for the child it started before it starts another.
int startChild(const ChildPlan& plan, pid_t& pid);

// One start from the moment it is allowed to the child's registration, as startChild makes it:
// a stop that begins meanwhile waits a while for it (see refuseNewChildren), and ends the child
// as it is registered when it gave up waiting.
class ChildStart {
 public:
  ChildStart();  // under way, unless new children are refused already
  ChildStart(const ChildStart&) = delete;
  ChildStart& operator=(const ChildStart&) = delete;
  ~ChildStart();  // no longer under way

  bool refused() const { return !underWay; }
  // Registers the started child pid, which leads a process group of its own.
  void registerChild(pid_t pid, ChildKind kind);

 private:
  bool underWay = false;
};

// Waits for a child of startChild to end, reaps it and forgets it in one step, so no signal can
// reach a recycled pid. 0 or the errno of the wait. Called by the thread that started the child,
// it sets execError to the errno that kept the child from starting its program (entering
// plan.dir or the exec; the child then exits 127), else to 0.
int waitChild(pid_t pid, int& status, int& execError);

// Which registered children a stop addresses.
enum class ChildSet { all, commands };

// Makes every later startChild fail and waits at most bound for the starts under way to be
// registered; true when none is left under way. A child whose start ends after that is ended
// as it is registered.
bool refuseNewChildren(std::chrono::milliseconds bound);

// Sends signal to the whole process group of every registered child in the set.
void signalChildren(ChildSet set, int signal);

// Waits at most bound until no child of the set is registered; true when none is.
bool waitForChildren(ChildSet set, std::chrono::milliseconds bound);

}  // namespace sightcheck
