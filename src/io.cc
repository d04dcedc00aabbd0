#include "io.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <utility>

#include "fd.h"
#include "log.h"
#include "process.h"
#include "text.h"

namespace sightcheck {

namespace {

constexpr size_t promptLineLimit = 65536;

// closedir also closes the descriptor the stream was opened on.
struct DirectoryCloser {
  void operator()(DIR* dir) const { closedir(dir); }
};
using DirectoryStream = std::unique_ptr<DIR, DirectoryCloser>;

}  // namespace

Result<std::vector<FileInfo>> listDirectory(const std::string& root) {
  // Non-blocking, so a FIFO among the roots opens without waiting for a writer; a root that is
  // no directory then fails as its entries are read.
  Fd fd(open(root.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!fd)
    return systemError("open " + root, errno);
  DirectoryStream dir(fdopendir(fd.get()));
  if (!dir)
    return systemError("readdirent", errno);
  // The stream owns the descriptor from here on.
  (void)fd.release();
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    const dirent* entry = readdir(dir.get());
    if (entry == nullptr) {
      const int err = errno;
      if (err != 0)
        return systemError("readdirent", err);
      break;
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..")
      continue;
    names.emplace_back(name);
  }
  std::vector<FileInfo> entries;
  entries.reserve(names.size());
  for (std::string& name : names) {
    struct stat info {};
    if (fstatat(dirfd(dir.get()), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
      Error failure = systemError("lstat " + root + "/" + name, errno);
      // Vanished since the names were read.
      if (failure.notFound())
        continue;
      return failure;
    }
    entries.push_back(FileInfo{std::move(name), S_ISDIR(info.st_mode)});
  }
  std::sort(entries.begin(), entries.end(),
            [](const FileInfo& a, const FileInfo& b) { return a.name < b.name; });
  return entries;
}

bool isGitRepository(const std::string& path, bool isDirectory) {
  if (!isDirectory)
    return false;
  const std::string gitEntry = joinPath(path, ".git");
  struct stat info {};
  if (stat(gitEntry.c_str(), &info) == 0)
    return true;
  // Anything but absence (say, access denied) counts: the probes will tell what is wrong.
  return !systemError("stat " + gitEntry, errno).notFound();
}

namespace {

// The first line of a small file git wrote, without its line end; nothing when it cannot be read.
// Non-blocking, so that a FIFO in its place reads as empty instead of holding the run, and read
// no further than a path can be long.
std::optional<std::string> firstLine(const std::string& path) {
  Fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd)
    return std::nullopt;
  std::string text(PATH_MAX + 16, '\0');
  size_t size = 0;
  while (size < text.size()) {
    const ssize_t n = read(fd.get(), text.data() + size, text.size() - size);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      break;
    size += static_cast<size_t>(n);
  }
  text.resize(size);
  text = text.substr(0, text.find('\n'));
  if (!text.empty() && text.back() == '\r')
    text.pop_back();
  return text;
}

// path itself when absolute, else taken from base.
std::string anchoredAt(const std::string& base, const std::string& path) {
  return !path.empty() && path[0] == '/' ? path : joinPath(base, path);
}

}  // namespace

std::optional<FileIdentity> referencesOf(const std::string& path) {
  std::string gitDir = joinPath(path, ".git");
  struct stat info {};
  if (stat(gitDir.c_str(), &info) != 0)
    return std::nullopt;
  if (S_ISREG(info.st_mode)) {
    constexpr std::string_view prefix = "gitdir: ";
    const std::optional<std::string> line = firstLine(gitDir);
    if (!line || line->compare(0, prefix.size(), prefix) != 0)
      return std::nullopt;
    gitDir = anchoredAt(path, line->substr(prefix.size()));
  }
  if (const std::optional<std::string> common = firstLine(joinPath(gitDir, "commondir")))
    gitDir = anchoredAt(gitDir, *common);
  return identityOf(gitDir);
}

std::vector<std::string> collectGitRepositories(const std::vector<std::string>& gitRoots) {
  std::vector<std::string> gits;
  for (const std::string& root : gitRoots) {
    if (root == "." || isBlank(root))
      continue;
    Result<std::vector<FileInfo>> listing = listDirectory(root);
    if (!listing.ok()) {
      logLine("Couldn't resolve path (skipping):", listing.error());
      continue;
    }
    for (const FileInfo& entry : listing.value()) {
      std::string child = joinPath(root, entry.name);
      if (isGitRepository(child, entry.isDirectory))
        gits.push_back(std::move(child));
    }
  }
  return gits;
}

std::vector<std::string> filterGitRepositories(const std::vector<std::string>& paths) {
  std::vector<std::string> gits;
  for (const std::string& path : paths) {
    struct stat info {};
    if (stat(path.c_str(), &info) != 0) {
      const Error failure = systemError("stat " + path, errno);
      // The user named this path; unless it does not exist, say why it is passed over rather
      // than drop it unseen.
      if (!failure.notFound())
        logLine("Couldn't resolve path (skipping):", failure);
      continue;
    }
    if (isGitRepository(path, S_ISDIR(info.st_mode)))
      gits.push_back(path);
  }
  return gits;
}

Executed execute(const std::string& dir, const std::string& command, char* const* environment) {
  std::vector<std::string> words = splitFields(command);
  if (words.empty())
    return Executed{{}, Error{"exec: no command", {}}};
  Result<std::string> program = findProgram(words[0]);
  if (!program.ok())
    return Executed{{}, program.error()};
  return runProcess(ProcessRequest{std::move(program.value()), std::move(words), dir,
                                   ChildKind::command, environment});
}

std::optional<Error> runGUI(const std::string& program, const std::string& argument) {
  Result<std::string> resolved = findProgram(program);
  if (!resolved.ok())
    return resolved.error();
  return runProcess(ProcessRequest{
                        std::move(resolved.value()), {program, argument}, {}, ChildKind::client})
      .error;
}

void prompt(const std::string& message) {
  logLine(message);
  awaitLine(STDIN_FILENO);
}

void awaitLine(int fd) {
  // One byte at a time: whatever follows the line stays on the descriptor for the next reader.
  size_t count = 0;
  char c = 0;
  while (count < promptLineLimit) {
    const ssize_t n = read(fd, &c, 1);
    if (n < 0 && errno == EINTR)
      continue;
    // A description left non-blocking by another program has no line yet, which is no end.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      waitUntilReady(fd, POLLIN);
      continue;
    }
    if (n <= 0 || c == '\n')
      return;
    ++count;
  }
}

}  // namespace sightcheck
