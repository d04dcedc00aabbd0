#pragma once

#include <chrono>

namespace sightcheck {

// How long a stop gives each of its steps.
struct StopGraces {
  std::chrono::milliseconds starts;  // for starts under way to be registered
  std::chrono::milliseconds term;    // for every child to end after SIGTERM
  std::chrono::milliseconds kill;    // for commands to end after SIGKILL
};

// A stop's graces: the tool must end promptly however its children behave.
inline constexpr StopGraces stopGraces{std::chrono::milliseconds(1000),
                                       std::chrono::milliseconds(2000),
                                       std::chrono::milliseconds(1000)};

// Ends the tool's children as a stop does: refuses new ones (waiting graces.starts for starts
// under way), sends SIGTERM to the process group of every registered child and waits graces.term
// for them to end; the groups of commands still there then get SIGKILL, with graces.kill more.
// The GUI client is asked to end but never forced: it may hold unsaved work.
void endChildren(const StopGraces& graces);

// Blocks SIGINT, SIGTERM, SIGHUP and SIGQUIT in the calling thread, so that every thread started
// later inherits the block, and starts one thread that waits for them. A signal that was ignored
// as the tool started (nohup, a shell's background job) stays ignored and stops nothing.
//
// On such a signal that thread stops: it refuses new children (waiting up to 1 s for starts under
// way), sends SIGTERM to the process group of every child, and waits up to 2 s for them to end.
// Commands still running then get SIGKILL on their group, with up to 1 s more; the GUI client is
// never forced. It then waits up to 3 s for a deferred write, and the signal ends the tool with its
// default action. When no thread can be had (a process limit), the signals keep their default
// action. Call once, before any other thread runs.
void installStopHandling();

// True once a stop has begun: no further path is worth probing or reporting.
bool stopping();

// Marks the run as complete, once nothing is left to write: a stop signal that comes later ends
// nothing and the tool exits as after any run, so a stop can never race the process's exit. When
// a stop has begun already, waits for it to end the tool instead.
void finishRun();

// How many stop signals came after finishRun; they were let go.
int signalsAfterFinish();

// Once a stop has begun, waits for it to end the tool, which it does within a few seconds;
// returns at once otherwise.
void awaitStopIfBegun();

// While one lives, a signal that stops the tool waits before ending it, so that a short write
// (a journal entry) is never cut in half; the wait is bounded, so a write that blocks after all
// cannot hold the tool. Hold it only around writes that cannot block.
class SignalsDeferred {
 public:
  SignalsDeferred();
  SignalsDeferred(const SignalsDeferred&) = delete;
  SignalsDeferred& operator=(const SignalsDeferred&) = delete;
  ~SignalsDeferred();
};

}  // namespace sightcheck
