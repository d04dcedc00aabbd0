#pragma once

// What the targets that touch the file system share: one private directory per process and a
// descriptor of their own for the tool's log lines.

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "check.h"
#include "log.h"

namespace fuzzing {

namespace detail {

inline std::string temporaryRoot() {
  const char* tmp = std::getenv("TMPDIR");
  return tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
}

inline std::string& scratchPath() {
  static std::string path;
  return path;
}

inline void removeScratch() {
  std::error_code ignored;
  std::filesystem::remove_all(scratchPath(), ignored);
}

}  // namespace detail

// A fresh directory under TMPDIR, made at the first call and removed as the process exits.
// Its path is absolute and clean, so a name joined to it needs no cleaning.
inline const std::string& scratchDirectory() {
  std::string& path = detail::scratchPath();
  if (path.empty()) {
    std::string pattern = detail::temporaryRoot() + "/sightcheck-fuzz.XXXXXX";
    SIGHTCHECK_CHECK(mkdtemp(pattern.data()) != nullptr);
    char* resolved = realpath(pattern.c_str(), nullptr);
    SIGHTCHECK_CHECK(resolved != nullptr);
    path = resolved;
    std::free(resolved);
    std::atexit(detail::removeScratch);
  }
  return path;
}

// Takes the tool's log lines into an unlinked temporary file while it lives.
class LogSink {
 public:
  LogSink() {
    std::string pattern = detail::temporaryRoot() + "/sightcheck-fuzz-log.XXXXXX";
    fd = mkostemp(pattern.data(), O_CLOEXEC | O_APPEND);
    SIGHTCHECK_CHECK(fd >= 0);
    SIGHTCHECK_CHECK(unlink(pattern.c_str()) == 0);
    previous = sightcheck::exchangeLogDescriptor(fd);
  }
  LogSink(const LogSink&) = delete;
  LogSink& operator=(const LogSink&) = delete;
  ~LogSink() {
    sightcheck::exchangeLogDescriptor(previous);
    close(fd);
  }

  // Everything logged since the last call.
  std::string take() {
    std::string out;
    char buffer[65536];
    off_t at = 0;
    for (;;) {
      const ssize_t n = pread(fd, buffer, sizeof buffer, at);
      SIGHTCHECK_CHECK(n >= 0);
      if (n == 0)
        break;
      out.append(buffer, static_cast<size_t>(n));
      at += n;
    }
    SIGHTCHECK_CHECK(ftruncate(fd, 0) == 0);
    return out;
  }

 private:
  int fd = -1;
  int previous = -1;
};

// The lowest descriptor number that is free: the same before and after a call that leaks none.
inline int lowestFreeDescriptor() {
  const int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  SIGHTCHECK_CHECK(fd >= 0);
  close(fd);
  return fd;
}

// Takes a log line's header, "HH:MM:SS FILE:LINE: ", off the front of text and returns LINE;
// nothing when text does not start with such a header.
inline std::optional<int> takeHeader(std::string_view& text, std::string_view file) {
  const auto digit = [&text](size_t i) {
    return i < text.size() && text[i] >= '0' && text[i] <= '9';
  };
  if (!digit(0) || !digit(1) || text.substr(2, 1) != ":" || !digit(3) || !digit(4) ||
      text.substr(5, 1) != ":" || !digit(6) || !digit(7) || text.substr(8, 1) != " ")
    return std::nullopt;
  std::string_view rest = text.substr(9);
  if (rest.substr(0, file.size()) != file || rest.substr(file.size(), 1) != ":")
    return std::nullopt;
  rest.remove_prefix(file.size() + 1);
  int line = 0;
  size_t digits = 0;
  for (; digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9' && digits < 9; ++digits)
    line = line * 10 + (rest[digits] - '0');
  if (digits == 0 || rest[0] == '0' || rest.substr(digits, 2) != ": ")
    return std::nullopt;
  text = rest.substr(digits + 2);
  return line;
}

}  // namespace fuzzing
