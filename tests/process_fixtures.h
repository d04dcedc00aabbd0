#pragma once

// Processes as tests watch and restrict them: a FIFO that fake programs announce themselves on,
// whether a process still runs, and what a forked child of a test may do.

#include <sys/types.h>

#include <string>
#include <vector>

namespace sightcheck {

// True when pid names no process at all (not even an unreaped one).
bool processGone(pid_t pid);

// True when pid is a process that has not ended (neither a zombie nor gone).
bool processRunning(pid_t pid);

// For a forked child of a test: as root, becomes nobody (uid and gid 65534, no supplementary
// groups), so that mode bits bind it; a no-op for another user. False when that fails.
bool dropRootPrivileges();

// For a forked child of a test: makes this process one of a user that may start no further
// process or thread (RLIMIT_NPROC 0), dropping root to an otherwise unused user id first, since
// root ignores the limit. False when that cannot be done.
bool forbidNewProcesses();

// A FIFO that fake programs announce themselves on. The test holds it open for reading and
// writing, so a writer never waits and a reader never sees the end while it lives.
class Fifo {
 public:
  explicit Fifo(std::string path);
  Fifo(const Fifo&) = delete;
  Fifo& operator=(const Fifo&) = delete;
  ~Fifo();

  const std::string& path() const { return where; }
  // The next count newline-ended lines; fewer (with a test failure) after a minute without one.
  std::vector<std::string> readLines(size_t count);
  // Writes text for a reader of the FIFO (a short text never waits: the test holds a reader).
  void write(const std::string& text);

 private:
  std::string where;
  int fd = -1;
  std::string pending;
};

}  // namespace sightcheck
