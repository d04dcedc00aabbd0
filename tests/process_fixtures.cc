/*
 * Helpers for tests that start processes and check where these run, under which user and whether
 * they have ended. Process facts come from /proc or from lines of text, both turned into Where
 * values that misplaced compares with the expected parent, group, session and terminal. The
 * functions that drop privileges change the calling process itself for good, so they belong in a
 * child made for the purpose. Fifo carries lines between a test and other processes, with a time
 * limit on each wait.
 */
#include "process_fixtures.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>

#include <gtest/gtest.h>

#include "testing.h"

namespace sightcheck {

namespace {

constexpr int aMinute = 60000;  // milliseconds

// Every id that a process of this machine has now as its real, effective, saved or file system
// user id.
std::set<uid_t> userIdsInUse() {
  std::set<uid_t> ids;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) {
    ADD_FAILURE() << "opendir /proc: " << strerror(errno);
    return ids;
  }
  while (const dirent* entry = readdir(proc)) {
    // Process directories have numeric names; this passes over the other entries of /proc.
    if (entry->d_name[0] < '1' || entry->d_name[0] > '9')
      continue;
    // Empty for a process that ended meanwhile.
    const std::string status = readFile(std::string("/proc/") + entry->d_name + "/status");
    // The leading line break ties the match to the start of a line. It is part of the five
    // characters skipped below.
    const size_t at = status.find("\nUid:");
    if (at == std::string::npos)
      continue;
    const char* next = status.c_str() + at + 5;
    for (int field = 0; field < 4; ++field) {
      char* end = nullptr;
      const unsigned long id = strtoul(next, &end, 10);
      // strtoul found no digits, so the line holds no further id.
      if (end == next)
        break;
      ids.insert(static_cast<uid_t>(id));
      next = end;
    }
  }
  closedir(proc);
  return ids;
}

}  // namespace

uid_t unusedUserId() {
  // Debian's range for ids that its packages fix, which few use; the scan passes over those that
  // run.
  constexpr uid_t first = 60000;
  constexpr uid_t count = 5000;
  // Shared by all calls in this process, so that successive calls move on to other ids even when
  // the earlier ones are not yet in use.
  static std::atomic<uint64_t> picked{0};
  // Neighbouring pids, as two suites started together get, start far apart.
  const uint64_t start = static_cast<uint64_t>(getpid()) * 2654435761u;
  const std::set<uid_t> inUse = userIdsInUse();
  for (uint64_t tried = 0; tried < count; ++tried) {
    // The multiplier is 761 modulo 5000, so with picked at 0, pid 1 starts at 60761 and pid 2 at
    // 61522. Each try also advances picked.
    const uid_t user = first + static_cast<uid_t>((start + picked++) % count);
    if (inUse.count(user) == 0)
      return user;
  }
  ADD_FAILURE() << "every user id from " << first << " to " << first + count - 1 << " is in use";
  // The failure is already recorded; the caller still gets an id, though one in use.
  return first;
}

std::string rootCannotBecome(uid_t user, std::string_view reason) {
  return "root cannot become user and group " + std::to_string(user) +
         " for a test that needs a normal user: " + std::string(reason);
}

std::optional<Where> parseWhere(const std::string& line) {
  Where where;
  int used = -1;
  // %n stores the offset of the remaining text and does not count towards the 5, hence the
  // separate test of used. For "12 1 12 5 0 opens" used becomes 12 and opened is "opens".
  if (sscanf(line.c_str(), "%ld %ld %ld %ld %ld %n", &where.pid, &where.parent, &where.group,
             &where.session, &where.terminal, &used) != 5 ||
      used < 0) {
    return std::nullopt;
  }
  where.opened = line.substr(static_cast<size_t>(used));
  return where;
}

std::optional<Where> whereIs(pid_t pid) {
  // Reads the same facts from outside the process. The field opened stays empty here, since stat
  // does not tell whether the process can open its terminal.
  const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  // The name in brackets may hold blanks and brackets; the fields after it do not.
  const size_t close = stat.rfind(')');
  Where where;
  char state = 0;
  if (close == std::string::npos ||
      sscanf(stat.c_str() + close + 1, " %c %ld %ld %ld %ld", &state, &where.parent, &where.group,
             &where.session, &where.terminal) != 5) {
    return std::nullopt;
  }
  where.pid = pid;
  return where;
}

std::optional<std::vector<Where>> parseWhereLines(const std::string& text) {
  std::vector<Where> lines;
  // Text after the last line break is ignored, and empty text gives an empty list. A single
  // malformed line makes the whole result nullopt.
  for (size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos;
       start = end + 1) {
    std::optional<Where> line = parseWhere(text.substr(start, end - start));
    if (!line)
      return std::nullopt;
    lines.push_back(std::move(*line));
  }
  return lines;
}

// Returns an empty string when everything is in place, otherwise one fragment per broken rule. The
// first element of tree must be the process started directly by parent; the others are held to its
// group. A terminal of 0 means that none is expected.
std::string misplaced(const Where& parent, long terminal, const std::vector<Where>& tree) {
  if (tree.empty())
    return "no process";
  std::string wrong;
  const auto expect = [&wrong](bool holds, long pid, const std::string& what) {
    if (!holds)
      wrong += std::to_string(pid) + " " + what + "; ";
  };
  const Where& root = tree.front();
  expect(root.parent == parent.pid, root.pid, "is not a child of " + std::to_string(parent.pid));
  expect(root.group == root.pid, root.pid, "does not lead its group");
  for (const Where& process : tree) {
    expect(process.session == parent.session, process.pid,
           "is in session " + std::to_string(process.session));
    expect(process.group == root.group, process.pid,
           "is in group " + std::to_string(process.group));
    expect(process.terminal == terminal, process.pid,
           "has terminal " + std::to_string(process.terminal));
    // ENXIO: the process has no controlling terminal.
    expect(terminal == 0 ? process.opened.find("No such device or address") != std::string::npos
                         : process.opened == "opens",
           process.pid, "opening /dev/tty gave: " + process.opened);
  }
  return wrong;
}

bool dropRootPrivileges() {
  if (geteuid() != 0)
    return true;
  const uid_t user = unusedUserId();
  // The order matters: once the user id is given up, the process may no longer change its groups.
  // The chain stops at the first failure, so errno still belongs to the call named. Setting the
  // saved ids too leaves no way back to root.
  const char* failed = setgroups(0, nullptr) != 0         ? "setgroups"
                       : setresgid(user, user, user) != 0 ? "setresgid"
                       : setresuid(user, user, user) != 0 ? "setresuid"
                                                          : nullptr;
  if (failed == nullptr)
    return true;
  const std::string reason = std::string(failed) + ": " + strerror(errno);
  fprintf(stderr, "%s\n", rootCannotBecome(user, reason).c_str());
  return false;
}

bool forbidNewProcesses() {
  // The limit after the drop, so that the drop itself never meets it.
  if (!dropRootPrivileges())
    return false;
  // Both limits are zero, so an unprivileged process cannot raise them again. Root is exempt from
  // this limit, which is why the drop is required.
  const struct rlimit none { 0, 0 };
  return setrlimit(RLIMIT_NPROC, &none) == 0;
}

bool processRunning(pid_t pid) {
  const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  const size_t close = stat.rfind(')');
  // The state letter stands two characters after the bracket, as in ") S". A zombie (Z) or dead
  // process (X) does not count as running.
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z' &&
         stat[close + 2] != 'X';
}

bool processGone(pid_t pid) {
  // A zombie still has its pid until it is reaped, so it is neither running nor gone. Failure with
  // EPERM means that the process exists.
  return kill(pid, 0) != 0 && errno == ESRCH;
}

Fifo::Fifo(std::string path) : where(std::move(path)) {
  EXPECT_EQ(mkfifo(where.c_str(), 0600), 0) << where << ": " << strerror(errno);
  // Opening for both reading and writing does not wait for another process, and keeps a writer
  // present, so that reads meet no end of file when the others close.
  fd = open(where.c_str(), O_RDWR | O_CLOEXEC | O_NONBLOCK);
  EXPECT_GE(fd, 0) << where << ": " << strerror(errno);
}

Fifo::~Fifo() {
  if (fd >= 0)
    close(fd);
}

std::vector<std::string> Fifo::readLines(size_t count) {
  std::vector<std::string> lines;
  while (lines.size() < count) {
    // Lines already received are served first; whatever follows them stays in pending for the next
    // call.
    const size_t newline = pending.find('\n');
    if (newline != std::string::npos) {
      lines.push_back(pending.substr(0, newline));
      pending.erase(0, newline + 1);
      continue;
    }
    struct pollfd ready {
      fd, POLLIN, 0
    };
    // The minute applies to each wait, not to the whole call, and starts afresh after a signal.
    const int n = poll(&ready, 1, aMinute);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0) {
      ADD_FAILURE() << "no line on " << where << " within a minute";
      return lines;
    }
    char buffer[4096];
    const ssize_t got = read(fd, buffer, sizeof buffer);
    // A read that brings nothing, for instance because another reader took the data, leads back to
    // poll.
    if (got > 0)
      pending.append(buffer, static_cast<size_t>(got));
  }
  return lines;
}

void Fifo::write(const std::string& text) {
  // The text must fit in one write: the descriptor does not block, so a full pipe fails the test
  // instead of hanging it.
  ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size())) << where;
}

}  // namespace sightcheck
