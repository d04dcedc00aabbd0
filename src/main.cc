#include <malloc.h>
#include <signal.h>

#include "children.h"
#include "config.h"
#include "fd.h"
#include "review.h"
#include "stop.h"

int main(int argc, char** argv) {
  // Some parents leave SIGCHLD ignored; then the system reaps our children itself and no wait
  // could tell how a git command ended.
  signal(SIGCHLD, SIG_DFL);
  sightcheck::openMissingStandardDescriptors();
  // Before the tool changes any signal for its own reasons: children get them as we found them.
  sightcheck::recordStartSignals();
  // A closed standard output is then a write error to ignore, not the end of the run.
  signal(SIGPIPE, SIG_IGN);
  // One heap for every thread: the reports that the workers make are kept to the end of the run,
  // and an arena per thread would keep what each thread once held (the feeder's list of paths)
  // from ever serving another. Each thread still has its own cache in front of it. Before any
  // thread starts, as the first allocation of a thread picks its arena.
  mallopt(M_ARENA_MAX, 1);
  // Before any thread starts, so that all of them inherit the blocked signals.
  sightcheck::installStopHandling();
  sightcheck::Config config = sightcheck::ReadConfig(argc, argv);
  sightcheck::SightChecker checker = sightcheck::NewSightChecker(config);
  // A stop cuts the run short: its reports are partial and the tool must end by the signal, not
  // go on to review them, write an entry from them or return a success.
  checker.GitAnalyzeAll();
  sightcheck::awaitStopIfBegun();
  checker.ReviewAll();
  sightcheck::awaitStopIfBegun();
  checker.PrintCodeReviewLogEntry();
  // From here a stop is too late to change anything: the tool exits as after any run.
  sightcheck::finishRun();
  return 0;
}
