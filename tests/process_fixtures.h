#pragma once

// Processes as tests watch and restrict them: a FIFO that fake programs announce themselves on,
// whether a process still runs, and what a forked child of a test may do.

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sightcheck {

// A shell function for fake programs: "where" prints one line about the shell that calls it, as
// parseWhere reads it: its pid, parent, process group, session, controlling terminal (tty_nr of
// /proc/PID/stat, 0 for none), and what opening /dev/tty for reading and writing gave ("opens",
// or the shell's error).
inline constexpr std::string_view whereFunction =
    "where() {\n"
    "  read -r pid comm state ppid pgrp session tty rest </proc/$$/stat\n"
    "  if opened=$( (: <>/dev/tty) 2>&1 ); then opened=opens; fi\n"
    "  echo \"$pid $ppid $pgrp $session $tty $opened\"\n"
    "}\n";

// Where a process stands among sessions, groups and terminals.
struct Where {
  long pid = 0;
  long parent = 0;
  long group = 0;
  long session = 0;
  long terminal = 0;   // tty_nr; 0: no controlling terminal
  std::string opened;  // what opening /dev/tty gave, as whereFunction says; empty from /proc
};

// One line of whereFunction; nothing when it is not one.
std::optional<Where> parseWhere(const std::string& line);

// Where a running process stands, from /proc/PID/stat (opened stays empty).
std::optional<Where> whereIs(pid_t pid);

// The whereFunction lines of a text, in order; nothing when a line is not one.
std::optional<std::vector<Where>> parseWhereLines(const std::string& text);

// What is wrong with where a tree of processes that parent started stands, its root first: all
// in parent's session and in the group that the root leads, the root a child of parent, and all
// on the given terminal (tty_nr; 0: none, and opening /dev/tty fails as it does without one).
// Empty when nothing is.
std::string misplaced(const Where& parent, long terminal, const std::vector<Where>& tree);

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
