#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include "children.h"
#include "config.h"
#include "review.h"
#include "stop.h"

namespace {

// A closed standard descriptor would be taken by the next file we open and receive our output.
void openMissingStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) >= 0)
      continue;
    const int opened = open("/dev/null", (fd == 0 ? O_RDONLY : O_WRONLY) | O_CLOEXEC);
    if (opened >= 0 && opened != fd) {
      dup2(opened, fd);
      close(opened);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Some parents leave SIGCHLD ignored; then the system reaps our children itself and no wait
  // could tell how a git command ended.
  signal(SIGCHLD, SIG_DFL);
  openMissingStandardDescriptors();
  // Before the tool changes any signal for its own reasons: children get them as we found them.
  sightcheck::recordStartSignals();
  // A closed standard output is then a write error to ignore, not the end of the run.
  signal(SIGPIPE, SIG_IGN);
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
  sightcheck::awaitStopIfBegun();
  return 0;
}
