#include "signals.h"

#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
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
std::condition_variable registryShrunk;          // also told when a spawn has ended
std::array<pid_t, registryCapacity> registry{};  // 0: a free slot
size_t registered = 0;
size_t spawning = 0;    // spawns between beginSpawn and endSpawn
bool stopping = false;  // once set, no spawn begins

// Held by SignalsDeferred; a stop takes it before the tool ends.
std::mutex deferMutex;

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
    // The spawns under way register their children first, so that none escapes the SIGTERM.
    registryShrunk.wait(lock, [] { return spawning == 0; });
    sendToChildren(SIGTERM);
    // The threads that started the children reap them and leave the registry.
    const auto drained = [] { return registered == 0; };
    if (!registryShrunk.wait_for(lock, termGrace, drained)) {
      sendToChildren(SIGKILL);
      registryShrunk.wait_for(lock, killGrace, drained);
    }
  }
  // Held for good: the process ends below.
  deferMutex.lock();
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

SignalsDeferred::SignalsDeferred() {
  deferMutex.lock();
}
SignalsDeferred::~SignalsDeferred() {
  deferMutex.unlock();
}

bool beginSpawn() {
  std::lock_guard<std::mutex> lock(registryMutex);
  if (stopping)
    return false;
  ++spawning;
  return true;
}

void endSpawn(pid_t pid) {
  std::lock_guard<std::mutex> lock(registryMutex);
  if (pid > 0) {
    for (pid_t& slot : registry) {
      if (slot == 0) {
        slot = pid;
        ++registered;
        break;
      }
    }
  }
  --spawning;
  registryShrunk.notify_all();
}

int reapChild(pid_t pid, int& status) {
  std::lock_guard<std::mutex> lock(registryMutex);
  int error = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      error = errno;
      break;
    }
  }
  for (pid_t& slot : registry) {
    if (slot == pid) {
      slot = 0;
      --registered;
      registryShrunk.notify_all();
      break;
    }
  }
  return error;
}

}  // namespace sightcheck
