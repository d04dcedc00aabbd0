#include "journal.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "stop.h"
#include "text.h"

namespace sightcheck {

OutputDestination OutputDestination::standardOutput() {
  // The descriptor then holds the null device only so that no file could take its number.
  return OutputDestination(Fd(closedAtStart(STDOUT_FILENO) ? -1 : STDOUT_FILENO), "");
}

OutputDestination OutputDestination::appendingTo(Fd fd, std::string path) {
  return OutputDestination(std::move(fd), std::move(path));
}

std::optional<Error> OutputDestination::write(std::span<const std::string_view> pieces,
                                              size_t maxPieces) {
  if (!fd)
    return systemError("write " + displayName(), EBADF);
  std::string joined;
  std::string_view whole;
  if (pieces.size() > maxPieces) {
    size_t size = 0;
    for (const std::string_view piece : pieces)
      size += piece.size();
    joined.reserve(size);
    for (const std::string_view piece : pieces)
      joined += piece;
    whole = joined;
    pieces = {&whole, 1};
  }
  struct stat before {};
  const bool file = !isStandardOutput() && fstat(fd.get(), &before) == 0 && S_ISREG(before.st_mode);
  size_t written = 0;
  int errnum = 0;
  {
    // Only a write that cannot block may hold off a stop: a FIFO or a terminal, standard output
    // included, may never take the entry.
    std::optional<SignalsDeferred> deferred;
    if (file)
      deferred.emplace();
    errnum = writeGathered(fd.get(), pieces, written, maxPieces);
  }
  if (errnum == 0)
    return std::nullopt;
  struct stat after {};
  if (file && written > 0 && fstat(fd.get(), &after) == 0 &&
      after.st_size == before.st_size + static_cast<off_t>(written)) {
    // Should this fail too, the torn bytes stay; the entry still goes to standard output.
    while (ftruncate(fd.get(), before.st_size) != 0 && errno == EINTR) {
    }
  }
  return systemError("write " + displayName(), errnum);
}

bool OutputDestination::pathStillNamesIt() const {
  if (isStandardOutput())
    return true;
  struct stat opened {};
  struct stat named {};
  return fd && fstat(fd.get(), &opened) == 0 && ::stat(path.c_str(), &named) == 0 &&
         opened.st_dev == named.st_dev && opened.st_ino == named.st_ino;
}

std::optional<Error> OutputDestination::close() {
  const int errnum = fd.close();
  if (errnum == 0 || errnum == EINTR)
    return std::nullopt;
  return systemError("close " + displayName(), errnum);
}

std::optional<Result<OutputDestination>> openJournal(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0)
    return std::nullopt;
  int fd;
  do {
    // Non-blocking, so that a FIFO nobody reads fails at once instead of holding the run.
    fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0)
    return Result<OutputDestination>(systemError("open " + path, errno));
  // The description is this open's alone, so blocking writes disturb no one else.
  const int flags = fcntl(fd, F_GETFL);
  if (flags >= 0)
    fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return Result<OutputDestination>(OutputDestination::appendingTo(Fd(fd), path));
}

}  // namespace sightcheck
