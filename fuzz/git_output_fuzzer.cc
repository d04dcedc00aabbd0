// The skip, remote, status and fetch readers, each given the same command output, against small
// references of their rules; and the white-space splitting they stand on against a splitter that
// matches the white-space characters byte for byte.
//
// The first byte chooses whether the command failed (bit 0) and how (bits 1 and 2), and whether
// the fetch ran as a dry run (bit 3); the rest is the output.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "check.h"
#include "git.h"
#include "reference.h"
#include "text.h"

namespace {

constexpr std::string_view failures[] = {
    "exit status 128",
    "exit status 1",
    "signal: terminated",
    "exec: \"git\": executable file not found in $PATH",
};

constexpr std::string_view repoPath = "/src/alpha";

std::string errorText(std::string_view command, std::string_view failure) {
  return "[ERROR] Could not execute [" + std::string(command) + "]: " + std::string(failure) + "\n";
}

// A reference update line of git starts with a blank and its flag; "*" is a created reference.
bool createdReference(std::string_view output) {
  for (size_t start = 0;;) {
    if (output.substr(start, 3) == " * ")
      return true;
    const size_t newline = output.find('\n', start);
    if (newline == std::string_view::npos)
      return false;
    start = newline + 1;
  }
}

sightcheck::GitReport freshReport() {
  sightcheck::GitReport report;
  report.RepoPath = repoPath;
  return report;
}

// Every text field of the report but the ones named, which the reader under test may set.
std::string untouched(const sightcheck::GitReport& r,
                      std::initializer_list<const std::string*> own) {
  std::string out;
  for (const std::string* field :
       {&r.RemoteError, &r.StatusError, &r.FetchError, &r.RevListError, &r.SkipError,
        &r.RemoteOutput, &r.StatusOutput, &r.FetchOutput, &r.RevListOutput, &r.SkipOutput,
        &r.RevListAhead, &r.RevListBehind}) {
    if (std::find(own.begin(), own.end(), field) == own.end())
      out += *field;
  }
  return out;
}

void checkWhiteSpace(std::string_view output) {
  const std::vector<std::string> words = fuzzing::fields(output);
  SIGHTCHECK_CHECK(sightcheck::splitFields(output) == words);
  const std::string_view trimmed = sightcheck::trimSpace(output);
  SIGHTCHECK_CHECK(trimmed == fuzzing::trim(output));
  // The trimmed text is a piece of the original, not a copy.
  SIGHTCHECK_CHECK(trimmed.empty() ||
                   (trimmed.data() >= output.data() &&
                    trimmed.data() + trimmed.size() <= output.data() + output.size()));
  SIGHTCHECK_CHECK(sightcheck::trimSpace(trimmed) == trimmed);
  SIGHTCHECK_CHECK(sightcheck::isBlank(output) == words.empty());
  SIGHTCHECK_CHECK(words.empty() == trimmed.empty());
  SIGHTCHECK_CHECK(sightcheck::splitFields(trimmed) == words);
  for (size_t i = 0; i < output.size(); ++i)
    SIGHTCHECK_CHECK(sightcheck::spaceLengthAt(output, i) == fuzzing::spaceAt(output, i));
  std::string joined;
  for (const std::string& word : words) {
    SIGHTCHECK_CHECK(!word.empty());
    joined += (joined.empty() ? "" : " ") + word;
  }
  SIGHTCHECK_CHECK(sightcheck::splitFields(joined) == words);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  const unsigned flags = input.empty() ? 0 : static_cast<unsigned char>(input[0]);
  if (!input.empty())
    input.remove_prefix(1);
  const std::string output(input);
  const bool failed = (flags & 1) != 0;
  const std::string_view failure = failures[(flags >> 1) & 3];
  sightcheck::Executed executed{output, std::nullopt};
  if (failed)
    executed.error = sightcheck::Error{std::string(failure), {}};

  checkWhiteSpace(output);

  {
    sightcheck::GitReport r = freshReport();
    const bool skip = r.readSkipStatus(sightcheck::gitSkipCommand, executed);
    SIGHTCHECK_CHECK(skip == (output.find("true") != std::string::npos));
    SIGHTCHECK_CHECK(r.SkipOutput == (skip ? output : ""));
    const bool recorded = failed && failure != "exit status 1";
    SIGHTCHECK_CHECK(r.SkipError ==
                     (recorded ? errorText(sightcheck::gitSkipCommand, failure) : ""));
    SIGHTCHECK_CHECK(untouched(r, {&r.SkipOutput, &r.SkipError}).empty());
  }
  {
    sightcheck::GitReport r = freshReport();
    r.readRemote(sightcheck::gitRemoteCommand, executed);
    if (failed) {
      SIGHTCHECK_CHECK(r.RemoteError == errorText(sightcheck::gitRemoteCommand, failure));
      SIGHTCHECK_CHECK(r.RemoteOutput == repoPath);
    } else {
      const std::vector<std::string> words = fuzzing::fields(output);
      SIGHTCHECK_CHECK(r.RemoteError.empty());
      SIGHTCHECK_CHECK(r.RemoteOutput == (words.size() >= 2 ? words[1] : ""));
    }
    SIGHTCHECK_CHECK(untouched(r, {&r.RemoteOutput, &r.RemoteError}).empty());
  }
  {
    sightcheck::GitReport r = freshReport();
    r.readStatus(sightcheck::gitStatusCommand, executed);
    SIGHTCHECK_CHECK(r.StatusError ==
                     (failed ? errorText(sightcheck::gitStatusCommand, failure) : ""));
    const bool messy = !failed && !fuzzing::fields(output).empty();
    SIGHTCHECK_CHECK(r.StatusOutput == (messy ? output : ""));
    SIGHTCHECK_CHECK(untouched(r, {&r.StatusOutput, &r.StatusError}).empty());
  }
  {
    const std::string command = (flags & 8) != 0 ? "git fetch --dry-run" : "git fetch";
    sightcheck::GitReport r = freshReport();
    r.readFetch(command, executed);
    SIGHTCHECK_CHECK(r.FetchError == (failed ? errorText(command, failure) : ""));
    const bool fetched = output.find("..") != std::string::npos || createdReference(output);
    SIGHTCHECK_CHECK(r.FetchOutput == (fetched ? output : ""));
    SIGHTCHECK_CHECK(untouched(r, {&r.FetchOutput, &r.FetchError}).empty());
  }
  return 0;
}
