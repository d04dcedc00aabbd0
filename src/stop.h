#pragma once

namespace sightcheck {

// Blocks SIGINT, SIGTERM, SIGHUP and SIGQUIT in the calling thread, so that every thread started
// later inherits the block, and starts one thread that waits for them. A signal that was ignored
// as the tool started (nohup, a shell's background job) stays ignored and stops nothing. On such a
// signal that thread refuses new children, sends SIGTERM to every registered child, waits a little
// for them to be reaped, kills those still running, and then lets the signal end the tool with its
// default action. Call once, before any other thread runs.
void installStopHandling();

// While one lives, a signal that stops the tool waits before ending it, so that a short write
// (a journal entry) is never cut in half. Hold it only around writes that cannot block.
class SignalsDeferred {
 public:
  SignalsDeferred();
  SignalsDeferred(const SignalsDeferred&) = delete;
  SignalsDeferred& operator=(const SignalsDeferred&) = delete;
  ~SignalsDeferred();
};

}  // namespace sightcheck
