#include "process_fixtures.h"

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "testing.h"

namespace sightcheck {

namespace {

constexpr int aMinute = 60000;  // milliseconds

}  // namespace

bool dropRootPrivileges() {
  constexpr uid_t nobody = 65534;
  return geteuid() != 0 || (setgroups(0, nullptr) == 0 && setresgid(nobody, nobody, nobody) == 0 &&
                            setresuid(nobody, nobody, nobody) == 0);
}

bool forbidNewProcesses() {
  // No process of this machine runs as it, so none takes from the limit or from ours.
  constexpr uid_t limitedUid = 61807;
  if (geteuid() == 0 &&
      (setgroups(0, nullptr) != 0 || setresgid(limitedUid, limitedUid, limitedUid) != 0 ||
       setresuid(limitedUid, limitedUid, limitedUid) != 0)) {
    return false;
  }
  const struct rlimit none { 0, 0 };
  return setrlimit(RLIMIT_NPROC, &none) == 0;
}

bool processRunning(pid_t pid) {
  const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  const size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z' &&
         stat[close + 2] != 'X';
}

bool processGone(pid_t pid) {
  return kill(pid, 0) != 0 && errno == ESRCH;
}

Fifo::Fifo(std::string path) : where(std::move(path)) {
  EXPECT_EQ(mkfifo(where.c_str(), 0600), 0) << where << ": " << strerror(errno);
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
    const size_t newline = pending.find('\n');
    if (newline != std::string::npos) {
      lines.push_back(pending.substr(0, newline));
      pending.erase(0, newline + 1);
      continue;
    }
    struct pollfd ready {
      fd, POLLIN, 0
    };
    const int n = poll(&ready, 1, aMinute);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0) {
      ADD_FAILURE() << "no line on " << where << " within a minute";
      return lines;
    }
    char buffer[4096];
    const ssize_t got = read(fd, buffer, sizeof buffer);
    if (got > 0)
      pending.append(buffer, static_cast<size_t>(got));
  }
  return lines;
}

void Fifo::write(const std::string& text) {
  ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size())) << where;
}

}  // namespace sightcheck
