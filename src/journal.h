#pragma once

// The review log entry's byte sink: standard output, or the user's journal opened for appending.
// The journal is never created, truncated or rewritten, and an entry reaches it whole or not at
// all.

#include <limits.h>

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "fd.h"
#include "result.h"

namespace sightcheck {

// Where the review log entry goes. Closed on destruction at the latest.
class OutputDestination {
 public:
  // The tool's standard output; one that was closed as the tool started takes no entry.
  static OutputDestination standardOutput();
  static OutputDestination appendingTo(Fd fd, std::string path);

  // Writes all of the pieces in order in one system call, so that another run appending at the
  // same moment cannot land inside the entry: more than maxPieces pieces are joined first. A
  // stop waits for a write to a regular file, which cannot block for long. A journal that took
  // only part of the pieces is cut back to its size before, when its size shows that nobody else
  // appended meanwhile, so that no torn entry stays in it.
  std::optional<Error> write(std::span<const std::string_view> pieces, size_t maxPieces = IOV_MAX);
  std::optional<Error> close();

  bool isStandardOutput() const { return path.empty(); }
  // The path still names the open file (same device and inode, links followed as the open
  // followed them). Standard output always does.
  bool pathStillNamesIt() const;
  // As the destination is named in error texts.
  std::string displayName() const { return isStandardOutput() ? "/dev/stdout" : path; }
  const std::string& filePath() const { return path; }

 private:
  OutputDestination(Fd fd, std::string path) : fd(std::move(fd)), path(std::move(path)) {}
  Fd fd;
  std::string path;  // empty for standard output
};

// The existing file at path opened for appending, never created or truncated: nothing when no
// file can be looked at there, the error "open PATH: reason" when it cannot be opened.
std::optional<Result<OutputDestination>> openJournal(const std::string& path);

}  // namespace sightcheck
