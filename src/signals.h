#pragma once

#include <sys/types.h>

namespace sightcheck {

// Blocks SIGINT, SIGTERM, SIGHUP and SIGQUIT in the calling thread, so that every thread started
// later inherits the block, and starts one thread that waits for them. On such a signal that
// thread sends SIGTERM to every registered child, waits a little for them to be reaped, and then
// lets the signal end the tool with its default action. Call once, before any other thread runs.
void installSignalHandling();

// The children that runProcess has started and not yet reaped. registerChild answers false once
// the tool is stopping: the caller then ends the child it has just started itself.
bool registerChild(pid_t pid);
void unregisterChild(pid_t pid);

}  // namespace sightcheck
