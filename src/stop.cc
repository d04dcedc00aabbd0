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

// Starts under way are system calls that end at once, but a stop must not depend on it.
constexpr std::chrono::milliseconds startGrace(1000);
// Commands ignoring SIGTERM get SIGKILL after this; the tool must end promptly either way.
constexpr std::chrono::milliseconds termGrace(2000);
constexpr std::chrono::milliseconds killGrace(1000);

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

std::atomic<bool> stopBegun{false};

[[noreturn]] void stopAndDie(int signal) {
  stopBegun = true;
  // Children whose starts are under way are registered first, so that none escapes.
  refuseNewChildren(startGrace);
  signalChildren(ChildSet::all, SIGTERM);
  if (!waitForChildren(ChildSet::all, termGrace)) {
    // The user's window is asked to end, never forced: it may hold unsaved work.
    signalChildren(ChildSet::commands, SIGKILL);
    waitForChildren(ChildSet::commands, killGrace);
  }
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
  return stopBegun;
}

void awaitStopIfBegun() {
  if (!stopBegun)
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
