#pragma once

// Processes as tests watch and restrict them: a FIFO that fake programs announce themselves on,
// whether a process still runs, and what a forked child of a test may do.

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

namespace sightcheck {

// True when pid names no process at all (not even an unreaped one).
bool processGone(pid_t pid);

// True when pid is a process that has not ended (neither a zombie nor gone).
bool processRunning(pid_t pid);

// A user id that no process of this machine has now (as its real, effective, saved or file
// system id), for a test to use as user and group id, so that only the test's own processes count
// against that user's process limit. It comes from a range that even a user namespace of 65536
// ids maps, starting at a place our pid decides and moving on at each call, so that suites
// running at once, and the cases of one test, choose apart.
uid_t unusedUserId();

// The failure of a test that needs a normal user when root cannot become one: the test fails
// with it rather than run with root's privileges or skip.
std::string rootCannotBecome(uid_t user, std::string_view reason);

// For a forked child of a test: as root, becomes unusedUserId() as user and group, with no
// supplementary groups, so that mode bits bind it; a no-op for another user. False, with
// rootCannotBecome on standard error, when root cannot.
bool dropRootPrivileges();

// For a forked child of a test: makes this process one of a user that may start no further
// process or thread (RLIMIT_NPROC 0), dropping root first as dropRootPrivileges does, since root
// ignores the limit. False when that cannot be done.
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
