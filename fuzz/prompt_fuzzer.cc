// The prompt's line reader takes exactly the bytes up to and including the first line feed, or
// 65,536 bytes, or all there is, and leaves the rest where the next reader finds it: on a file,
// on a pipe whose writer is still writing, on a pipe read without blocking, and through prompt
// itself on standard input, whose log line is checked too.
//
// The first byte chooses the descriptor (its two low bits) and whether a line of about 64 KiB
// comes first (bits 2 to 5 all set: such a line takes 65,536 reads, so only one input in 16 has
// one); the second byte then sets that line's length around the limit.

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <thread>

#include "check.h"
#include "io.h"
#include "scratch.h"

namespace {

constexpr size_t lineLimit = 65536;

enum class Feed { file, pipe, nonBlockingPipe, standardInput };

size_t expectedConsumed(std::string_view stream) {
  const size_t newline = stream.find('\n');
  if (newline != std::string_view::npos && newline < lineLimit)
    return newline + 1;
  return std::min(stream.size(), lineLimit);
}

void writeEverything(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR)
      continue;
    SIGHTCHECK_CHECK(n > 0);
    data.remove_prefix(static_cast<size_t>(n));
  }
}

// Reads fd to its end, waiting whenever a non-blocking read finds nothing yet.
std::string readRest(int fd) {
  std::string out;
  char buffer[65536];
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0 && errno == EAGAIN) {
      pollfd ready{fd, POLLIN, 0};
      SIGHTCHECK_CHECK(poll(&ready, 1, -1) >= 0 || errno == EINTR);
      continue;
    }
    SIGHTCHECK_CHECK(n >= 0);
    if (n == 0)
      return out;
    out.append(buffer, static_cast<size_t>(n));
  }
}

// One unlinked file, reused for every input.
int scratchFile() {
  static const int fd = [] {
    std::string path = fuzzing::scratchDirectory() + "/input.XXXXXX";
    const int opened = mkostemp(path.data(), O_CLOEXEC);
    SIGHTCHECK_CHECK(opened >= 0);
    SIGHTCHECK_CHECK(unlink(path.c_str()) == 0);
    return opened;
  }();
  return fd;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  if (input.empty())
    return 0;
  const auto flags = static_cast<unsigned char>(input[0]);
  input.remove_prefix(1);
  const auto feed = static_cast<Feed>(flags & 3);
  std::string stream;
  if ((flags & 0x3C) == 0x3C && !input.empty()) {
    stream.assign(lineLimit - 128 + static_cast<unsigned char>(input[0]), 'x');
    input.remove_prefix(1);
  }
  stream.append(input);
  const size_t want = expectedConsumed(stream);

  const int fd = scratchFile();
  fuzzing::LogSink log;
  const int freeBefore = fuzzing::lowestFreeDescriptor();
  std::string rest;
  if (feed == Feed::file || feed == Feed::standardInput) {
    SIGHTCHECK_CHECK(ftruncate(fd, 0) == 0);
    SIGHTCHECK_CHECK(lseek(fd, 0, SEEK_SET) == 0);
    writeEverything(fd, stream);
    SIGHTCHECK_CHECK(lseek(fd, 0, SEEK_SET) == 0);
    if (feed == Feed::file) {
      sightcheck::awaitLine(fd);
    } else {
      // Standard input shares the file's description, and with it the offset read below.
      const int saved = dup(STDIN_FILENO);
      SIGHTCHECK_CHECK(saved >= 0 && dup2(fd, STDIN_FILENO) == STDIN_FILENO);
      sightcheck::prompt("Press <ENTER>...");
      SIGHTCHECK_CHECK(dup2(saved, STDIN_FILENO) == STDIN_FILENO);
      close(saved);
    }
    SIGHTCHECK_CHECK(lseek(fd, 0, SEEK_CUR) == static_cast<off_t>(want));
    rest = readRest(fd);
  } else {
    int ends[2];
    SIGHTCHECK_CHECK(pipe2(ends, O_CLOEXEC) == 0);
    if (feed == Feed::nonBlockingPipe)
      SIGHTCHECK_CHECK(fcntl(ends[0], F_SETFL, O_NONBLOCK) == 0);
    // The writer may still be writing, or wait for room, while the line is read; the bytes read
    // do not depend on when it gets to run.
    std::thread writer([&stream, end = ends[1]] {
      writeEverything(end, stream);
      close(end);
    });
    sightcheck::awaitLine(ends[0]);
    // What stays in the pipe, read after the reader returned, is all it did not take.
    rest = readRest(ends[0]);
    writer.join();
    close(ends[0]);
  }
  SIGHTCHECK_CHECK(rest == std::string_view(stream).substr(want));
  SIGHTCHECK_CHECK(fuzzing::lowestFreeDescriptor() == freeBefore);
  const std::string logged = log.take();
  if (feed == Feed::standardInput) {
    std::string_view line = logged;
    SIGHTCHECK_CHECK(fuzzing::takeHeader(line, "io.cc") && line == "Press <ENTER>...\n");
  } else {
    SIGHTCHECK_CHECK(logged.empty());
  }
  return 0;
}
