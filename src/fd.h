#pragma once

#include <limits.h>

#include <span>
#include <string>
#include <string_view>

namespace sightcheck {

// Owns one file descriptor and closes it on every way out; moves, never copies.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd(fd) {}
  Fd(Fd&& other) noexcept : fd(other.release()) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other)
      reset(other.release());
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  int get() const { return fd; }
  bool valid() const { return fd >= 0; }
  explicit operator bool() const { return valid(); }

  // Gives up ownership without closing.
  int release() {
    const int released = fd;
    fd = -1;
    return released;
  }
  // Closes the held descriptor, if any, and takes replacement; a failure to close is ignored.
  void reset(int replacement = -1);
  // Closes the held descriptor and returns 0 or the errno of close, for callers that must know
  // whether the data reached the file. The descriptor is released either way.
  int close();

 private:
  int fd = -1;
};

// Blocks until fd is ready for events (POLLIN, POLLOUT), retrying on EINTR. For a descriptor
// whose description another program set non-blocking: its mode is theirs as much as ours, so
// "not ready yet" (EAGAIN) is waited out here rather than changed.
void waitUntilReady(int fd, short events);

// Writes all of data to fd, finishing short writes, retrying on EINTR and waiting out EAGAIN;
// 0 or the failure's errno.
int writeAll(int fd, std::string_view data);

// Writes the pieces in order with writev, at most maxPieces of them per call, finishing short
// writes, retrying on EINTR and waiting out EAGAIN. Returns 0 or the failure's errno; written
// counts the bytes that went out.
int writeGathered(int fd, std::span<const std::string_view> pieces, size_t& written,
                  size_t maxPieces = IOV_MAX);

// Reads fd to its end into out, retrying on EINTR; 0 or the failure's errno (what was read stays).
int readAll(int fd, std::string& out);

// Puts the null device on each of descriptors 0, 1 and 2 that is not open, so that no file we
// open later takes its number and receives our output, and remembers which ones were missing.
// Call first thing in main, before any thread runs.
void openMissingStandardDescriptors();

// True when the standard descriptor fd was not open as the tool started: what is written to it
// reaches no one.
bool closedAtStart(int fd);

}  // namespace sightcheck
