#include "stop.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>

#include "children.h"

namespace sightcheck {

namespace {

// A deferred write to a regular file takes milliseconds; one that hangs (a stalled network file
// system) must not keep the tool from ending.
constexpr std::chrono::milliseconds deferGrace(3000);

// Held by SignalsDeferred; a stop takes it, or gives up waiting, before the tool ends.
std::timed_mutex deferMutex;

sigset_t handledSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
    if (!ignoredAtStart(signal))
      sigaddset(&set, signal);
  }
  return set;
}

// Where the run stands; changed once, by whichever of a stop and the run's end comes first.
// Atomics only, so that a late signal touches nothing that exit destroys.
enum Phase { running, stopped, finished };
std::atomic<int> phase{running};
std::atomic<int> lateSignals{0};

void stopAndDie(int signal) {
  int expected = running;
  if (!phase.compare_exchange_strong(expected, stopped)) {
    // The run is complete and the tool is ending as after any run.
    if (expected == finished)
      ++lateSignals;
    return;
  }
  endChildren(stopGraces);
  // Held for good when taken: the process ends below.
  (void)deferMutex.try_lock_for(deferGrace);
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  sigaction(signal, &action, nullptr);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signal);
  // Every other thread still blocks it, so the raise lands here and ends the process.
  pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  raise(signal);
  _exit(128 + signal);
}

void* waitForSignals(void*) {
  const sigset_t set = handledSignals();
  for (;;) {
    int signal = 0;
    if (sigwait(&set, &signal) == 0)
      stopAndDie(signal);
  }
}

}  // namespace

void endChildren(const StopGraces& graces) {
  // Children whose starts are under way are registered first, so that none escapes.
  refuseNewChildren(graces.starts);
  signalChildren(ChildSet::all, SIGTERM);
  if (!waitForChildren(ChildSet::all, graces.term)) {
    signalChildren(ChildSet::commands, SIGKILL);
    waitForChildren(ChildSet::commands, graces.kill);
  }
}

void installStopHandling() {
  const sigset_t set = handledSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // pthread_create rather than std::thread, which throws when a process limit refuses it.
  pthread_t thread;
  if (pthread_create(&thread, nullptr, waitForSignals, nullptr) == 0) {
    pthread_detach(thread);
    return;
  }
  // With nobody to wait for them, the signals keep their default action: they still end the tool.
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

bool stopping() {
  return phase == stopped;
}

void finishRun() {
  int expected = running;
  if (!phase.compare_exchange_strong(expected, finished))
    awaitStopIfBegun();
}

int signalsAfterFinish() {
  return lateSignals;
}

void awaitStopIfBegun() {
  if (phase != stopped)
    return;
  // The stop signals stay blocked in this thread; the signal thread ends the process.
  for (;;)
    pause();
}

SignalsDeferred::SignalsDeferred() {
  // No write begins once the tool is stopping.
  awaitStopIfBegun();
  deferMutex.lock();
}
SignalsDeferred::~SignalsDeferred() {
  deferMutex.unlock();
}

}  // namespace sightcheck
