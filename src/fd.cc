/*
 * Wraps descriptor ownership and whole-buffer reads and writes around the raw system calls,
 * handing failures back as errno values instead of throwing. Both write functions run through one
 * gathering loop, which keeps its place across short writes. The start-up check fills a small flag
 * array that closedAtStart reads later without a lock, so it has to finish before other threads
 * start.
 */
#include "fd.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

namespace sightcheck {

void Fd::reset(int replacement) {
  if (fd >= 0)
    ::close(fd);
  fd = replacement;
}

int Fd::close() {
  if (fd < 0)
    return 0;
  // Linux frees the descriptor even when close fails, EINTR included: never retry.
  const int rc = ::close(release());
  return rc == 0 ? 0 : errno;
}

void waitUntilReady(int fd, short events) {
  struct pollfd ready {
    fd, events, 0
  };
  // An error or hang-up ends the wait too: the next read or write reports it.
  while (poll(&ready, 1, -1) < 0 && errno == EINTR) {
  }
}

int writeGathered(int fd, std::span<const std::string_view> pieces, size_t& written,
                  size_t maxPieces) {
  std::vector<iovec> vectors;
  vectors.reserve(pieces.size());
  for (const std::string_view piece : pieces) {
    // Input with nothing but empty pieces makes no writev call and returns 0.
    if (!piece.empty())
      vectors.push_back(iovec{const_cast<char*>(piece.data()), piece.size()});
  }
  size_t first = 0;
  while (first < vectors.size()) {
    // A maxPieces of 0 counts as 1, so each round can make progress; writev rejects more than
    // IOV_MAX.
    const int count = static_cast<int>(
        std::min<size_t>(vectors.size() - first, std::clamp<size_t>(maxPieces, 1, IOV_MAX)));
    const ssize_t n = ::writev(fd, &vectors[first], count);
    if (n < 0) {
      if (errno == EINTR)
        continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        waitUntilReady(fd, POLLOUT);
        continue;
      }
      return errno;
    }
    // Added to the caller's value, never reset, so it must start at 0 to give this call's total,
    // also after a failure.
    written += static_cast<size_t>(n);
    size_t left = static_cast<size_t>(n);
    // With pieces of 3 and 5 bytes and n = 4, the first is passed, left becomes 1, and the second
    // resumes at its byte 1 with 4 to go.
    while (first < vectors.size() && left >= vectors[first].iov_len) {
      left -= vectors[first].iov_len;
      ++first;
    }
    if (left > 0) {
      vectors[first].iov_base = static_cast<char*>(vectors[first].iov_base) + left;
      vectors[first].iov_len -= left;
    }
  }
  return 0;
}

int writeAll(int fd, std::string_view data) {
  size_t written = 0;
  return writeGathered(fd, {&data, 1}, written);
}

int readAll(int fd, std::string& out) {
  char buffer[65536];
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n > 0) {
      out.append(buffer, static_cast<size_t>(n));
    } else if (n == 0) {
      return 0;
    } else if (errno != EINTR) {
      // EAGAIN is not waited out here but returned like other failures.
      return errno;
    }
  }
}

namespace {

// Written once by openMissingStandardDescriptors before any thread runs.
bool missingAtStart[3] = {false, false, false};

}  // namespace

void openMissingStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) >= 0)
      continue;
    missingAtStart[fd] = true;
    const int opened = open("/dev/null", (fd == 0 ? O_RDONLY : O_WRONLY) | O_CLOEXEC);
    // open takes the lowest free number and lower ones were handled first, so it normally returns
    // fd itself, which must then stay open.
    if (opened >= 0 && opened != fd) {
      dup2(opened, fd);
      close(opened);
    }
  }
}

bool closedAtStart(int fd) {
  return fd >= 0 && fd <= 2 && missingAtStart[fd];
}

}  // namespace sightcheck
