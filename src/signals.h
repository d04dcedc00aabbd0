#pragma once

#include <sys/types.h>

namespace sightcheck {

// Blocks SIGINT, SIGTERM, SIGHUP and SIGQUIT in the calling thread, so that every thread started
// later inherits the block, and starts one thread that waits for them. On such a signal that
// thread stops new children from starting, sends SIGTERM to every registered child, waits a
// little for them to be reaped, and then lets the signal end the tool with its default action.
// Call once, before any other thread runs.
void installSignalHandling();

// Brackets one spawn. beginSpawn answers false once the tool is stopping: nothing may be started
// then. Otherwise the caller spawns and must call endSpawn with the new pid (or -1 when the spawn
// failed), which registers the child. A stop waits for spawns in between, so no child can escape
// the registry.
bool beginSpawn();
void endSpawn(pid_t pid);

// Reaps a registered child that has exited (waitid with WNOWAIT has seen it) and leaves the
// registry in the same step, so that no signal reaches a recycled pid and the tool never ends with
// a child unreaped. Returns 0 or the errno of waitpid.
int reapChild(pid_t pid, int& status);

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
