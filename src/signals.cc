#include "signals.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace sightcheck {

namespace {

// 16 workers and the GUI need 17 slots; a child beyond these is only not forwarded to.
constexpr size_t registryCapacity = 64;

// Children ignoring SIGTERM get SIGKILL after this; the tool must end promptly either way.
constexpr std::chrono::milliseconds termGrace(2000);
constexpr std::chrono::milliseconds killGrace(1000);

std::mutex registryMutex;
std::condition_variable registryShrunk;
std::array<pid_t, registryCapacity> registry{};  // 0: a free slot
size_t registered = 0;
bool stopping = false;

sigset_t handledSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT})
    sigaddset(&set, signal);
  return set;
}

// Caller holds registryMutex.
void sendToChildren(int signal) {
  for (const pid_t pid : registry) {
    if (pid > 0)
      kill(pid, signal);
  }
}

[[noreturn]] void stopAndDie(int signal) {
  {
    std::unique_lock<std::mutex> lock(registryMutex);
    stopping = true;
    sendToChildren(SIGTERM);
    // The workers reap their children and leave the registry; then none is left behind.
    const auto drained = [] { return registered == 0; };
    if (!registryShrunk.wait_for(lock, termGrace, drained)) {
      sendToChildren(SIGKILL);
      registryShrunk.wait_for(lock, killGrace, drained);
    }
  }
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

void waitForSignals() {
  const sigset_t set = handledSignals();
  for (;;) {
    int signal = 0;
    if (sigwait(&set, &signal) == 0)
      stopAndDie(signal);
  }
}

}  // namespace

void installSignalHandling() {
  const sigset_t set = handledSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread(waitForSignals).detach();
}

bool registerChild(pid_t pid) {
  std::lock_guard<std::mutex> lock(registryMutex);
  for (pid_t& slot : registry) {
    if (slot == 0) {
      slot = pid;
      ++registered;
      break;
    }
  }
  // Registered even when stopping, so the signal thread waits for this child's reaping too.
  return !stopping;
}

void unregisterChild(pid_t pid) {
  std::lock_guard<std::mutex> lock(registryMutex);
  for (pid_t& slot : registry) {
    if (slot == pid) {
      slot = 0;
      --registered;
      registryShrunk.notify_all();
      return;
    }
  }
}

}  // namespace sightcheck
