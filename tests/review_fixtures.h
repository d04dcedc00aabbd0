#pragma once

// Fixtures for the review tests on top of testing.h: standard input from a file, and a fake
// git client that records how it was started.

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "testing.h"

namespace sightcheck {

// This process reads standard input from a file holding input while the object lives. Only for
// tests that run no threads of their own meanwhile.
class StdinFrom {
 public:
  explicit StdinFrom(std::string_view input) {
    const TempDir scratch;
    const int fd = open(writeFile(scratch / "stdin", input).c_str(), O_RDONLY | O_CLOEXEC);
    saved = dup(STDIN_FILENO);
    if (fd < 0 || saved < 0 || dup2(fd, STDIN_FILENO) < 0)
      ADD_FAILURE() << "cannot redirect standard input";
    if (fd >= 0)
      close(fd);
  }
  StdinFrom(const StdinFrom&) = delete;
  StdinFrom& operator=(const StdinFrom&) = delete;
  ~StdinFrom() {
    if (saved >= 0) {
      dup2(saved, STDIN_FILENO);
      close(saved);
    }
  }
  // How many bytes of the input have been read.
  off_t consumed() const { return lseek(STDIN_FILENO, 0, SEEK_CUR); }

 private:
  int saved = -1;
};

// One start of the fake client, as it saw itself.
struct ClientStart {
  long long nanoseconds = 0;  // wall clock at its start
  int argc = -1;
  std::string first;  // "$1"
  std::string input, output, error;
  std::string dir;
};

// Writes dir/name, a client that appends one line per start to record and exits with exitCode.
inline std::string writeFakeClient(const std::string& dir, std::string_view name,
                                   const std::string& record, int exitCode = 0) {
  return writeScript(dir, name,
                     "now=$(date +%s%N)\n"
                     "in=$(readlink /proc/$$/fd/0); out=$(readlink /proc/$$/fd/1)\n"
                     "err=$(readlink /proc/$$/fd/2)\n"
                     "printf '%s|%s|%s|%s|%s|%s|%s\\n' \"$now\" \"$#\" \"$1\" \"$in\" \"$out\" "
                     "\"$err\" \"$(pwd)\" >> '" +
                         record + "'\nexit " + std::to_string(exitCode) + "\n");
}

inline std::vector<ClientStart> readClientStarts(const std::string& record) {
  std::vector<ClientStart> starts;
  const std::string text = readFile(record);
  size_t start = 0;
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    std::vector<std::string> fields;
    const std::string line = text.substr(start, end - start);
    size_t from = 0;
    for (size_t bar; (bar = line.find('|', from)) != std::string::npos; from = bar + 1)
      fields.push_back(line.substr(from, bar - from));
    fields.push_back(line.substr(from));
    if (fields.size() != 7) {
      ADD_FAILURE() << "odd record line: " << line;
      continue;
    }
    starts.push_back(ClientStart{std::atoll(fields[0].c_str()), std::atoi(fields[1].c_str()),
                                 fields[2], fields[3], fields[4], fields[5], fields[6]});
  }
  return starts;
}

}  // namespace sightcheck
