// Trimming and resolving the journal's name: OpenOutputWriter with a fuzzed OutputFilePath and a
// fuzzed environment answers with standard output or an existing file opened for appending,
// logs the lines its rules give, and never creates, writes or leaves open a file.
//
// The input, split at NUL bytes, is the OutputFilePath and then NAME=VALUE entries of the
// environment. Everything resolves inside a private directory that holds a journal, a
// directory, a FIFO nobody reads and links to them: the directory's path goes in front of the
// trimmed name (after its leading white space), and the environment answers with VALUE in that
// directory (an empty VALUE stays empty). Slashes are dropped, so no name leaves the directory.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "check.h"
#include "config.h"
#include "reference.h"
#include "scratch.h"

namespace {

constexpr std::string_view journalText = "# Review log\n";

std::string withoutSlashes(std::string_view s) {
  std::string out;
  for (const char c : s) {
    if (c != '/')
      out.push_back(c);
  }
  return out;
}

// The private directory, with its fixtures made once.
const std::string& fixtures() {
  static const std::string& dir = []() -> const std::string& {
    const std::string& d = fuzzing::scratchDirectory();
    const int fd = open((d + "/journal").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    SIGHTCHECK_CHECK(fd >= 0);
    SIGHTCHECK_CHECK(write(fd, journalText.data(), journalText.size()) ==
                     static_cast<ssize_t>(journalText.size()));
    close(fd);
    SIGHTCHECK_CHECK(mkdir((d + "/dir").c_str(), 0755) == 0);
    SIGHTCHECK_CHECK(mkfifo((d + "/fifo").c_str(), 0644) == 0);
    SIGHTCHECK_CHECK(symlink("journal", (d + "/link").c_str()) == 0);
    SIGHTCHECK_CHECK(symlink("dir", (d + "/dirlink").c_str()) == 0);
    SIGHTCHECK_CHECK(symlink("gone", (d + "/dangling").c_str()) == 0);
    return d;
  }();
  return dir;
}

// The names in the directory and the journal's text: what a call must leave as it found it.
std::string snapshot(const std::string& dir) {
  std::string out;
  for (const char* name : {"journal", "dir", "fifo", "link", "dirlink", "dangling"}) {
    struct stat info {};
    SIGHTCHECK_CHECK(lstat((dir + "/" + name).c_str(), &info) == 0);
    out += std::string(name) + " " + std::to_string(info.st_mode) + " " +
           std::to_string(info.st_size) + "\n";
  }
  const int fd = open((dir + "/journal").c_str(), O_RDONLY | O_CLOEXEC);
  SIGHTCHECK_CHECK(fd >= 0);
  char buffer[256];
  const ssize_t n = read(fd, buffer, sizeof buffer);
  close(fd);
  SIGHTCHECK_CHECK(n >= 0);
  out.append(buffer, static_cast<size_t>(n));
  size_t count = 0;
  std::error_code error;
  for (std::filesystem::directory_iterator it(dir, error); !error && it != end(it);
       it.increment(error)) {
    ++count;
  }
  SIGHTCHECK_CHECK(!error);
  return out + std::to_string(count);
}

std::string withLineEnd(std::string message) {
  if (message.empty() || message.back() != '\n')
    message.push_back('\n');
  return message;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::string& dir = fixtures();
  const std::vector<std::string> pieces = fuzzing::splitAt(input, '\0');
  const std::string given = withoutSlashes(pieces[0]);
  std::map<std::string, std::string> environment;
  for (size_t i = 1; i < pieces.size(); ++i) {
    const size_t equals = pieces[i].find('=');
    const std::string name = pieces[i].substr(0, equals);
    const std::string value = equals == std::string::npos ? "" : pieces[i].substr(equals + 1);
    environment.emplace(name, value);  // the first entry of a name counts
  }

  const std::string_view trimmed = fuzzing::trim(given);
  if (trimmed == "..")
    return 0;
  sightcheck::Config config;
  std::string name;
  if (trimmed.empty()) {
    config.OutputFilePath = given;
  } else {
    const size_t begin = static_cast<size_t>(trimmed.data() - given.data());
    config.OutputFilePath = given.substr(0, begin) + dir + "/" + given.substr(begin);
    name = dir + "/" + std::string(trimmed);
  }

  // The fake environment: VALUE inside the directory for a name it lists.
  const auto answer = [&](const std::string& wanted) -> std::optional<std::string> {
    // Only the names this target makes are ever asked for; anything else would not resolve
    // inside the directory.
    SIGHTCHECK_CHECK(wanted.substr(0, dir.size() + 1) == dir + "/");
    const auto found = environment.find(wanted.substr(dir.size() + 1));
    if (found == environment.end())
      return std::nullopt;
    std::string value = withoutSlashes(found->second);
    if (value.empty())
      return value;
    return dir + "/" + (value == ".." ? "." : value);
  };
  std::vector<std::string> asked;
  const sightcheck::LookupEnv lookup = [&](const std::string& wanted) {
    asked.push_back(wanted);
    return answer(wanted);
  };

  const std::string before = snapshot(dir);
  const int freeBefore = fuzzing::lowestFreeDescriptor();
  std::string logged;
  {
    fuzzing::LogSink log;
    sightcheck::OutputDestination destination = config.OpenOutputWriter(lookup);
    logged = log.take();
    SIGHTCHECK_CHECK(config.OutputFilePath == name);
    if (name.empty()) {
      SIGHTCHECK_CHECK(destination.isStandardOutput());
      SIGHTCHECK_CHECK(asked.empty() && logged.empty());
      return 0;
    }
    SIGHTCHECK_CHECK(asked == std::vector<std::string>{name});

    // Each line as it reaches the log: a formatted one gets a line feed unless it ends with one,
    // a plain one always.
    std::vector<std::string> want;
    std::string path = name;
    if (const std::optional<std::string> value = answer(name)) {
      path = *value;
      want.push_back(
          withLineEnd("Found output path in environment variable: " + name + "=" + path));
    }
    struct stat info {};
    const bool exists = stat(path.c_str(), &info) == 0;
    const bool appending = exists && S_ISREG(info.st_mode);
    if (appending) {
      want.push_back("Final report will be appended to " + path + "\n");
    } else {
      if (exists) {
        SIGHTCHECK_CHECK(S_ISDIR(info.st_mode) || S_ISFIFO(info.st_mode));
        const std::string reason =
            S_ISDIR(info.st_mode) ? "is a directory" : "no such device or address";
        want.push_back(withLineEnd("Could not open file for appending: [" + name +
                                   "] Error: open " + path + ": " + reason));
      }
      want.push_back("Final report will appear in stdout.\n");
    }
    std::string_view rest = logged;
    for (const std::string& line : want) {
      SIGHTCHECK_CHECK(fuzzing::takeHeader(rest, "config.cc"));
      SIGHTCHECK_CHECK(rest.substr(0, line.size()) == line);
      rest.remove_prefix(line.size());
    }
    SIGHTCHECK_CHECK(rest.empty());
    SIGHTCHECK_CHECK(destination.isStandardOutput() != appending);
    if (appending) {
      SIGHTCHECK_CHECK(destination.filePath() == path);
      SIGHTCHECK_CHECK(destination.pathStillNamesIt());
    }
  }
  SIGHTCHECK_CHECK(fuzzing::lowestFreeDescriptor() == freeBefore);
  SIGHTCHECK_CHECK(snapshot(dir) == before);
  return 0;
}
