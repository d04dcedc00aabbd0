// Whole argument vectors, split from the input at NUL bytes: the parser always answers with a
// configuration, a help request or one of its four error messages.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "check.h"
#include "config.h"

namespace {

// A string shorter than the prefix compares unequal, because substr stops at the end of the
// string.
bool startsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

// N NUL bytes give N + 1 arguments, so empty ones survive: "a", NUL, NUL, "b" becomes "a", "",
// "b". Empty input gives no arguments at all, not one empty argument.
std::vector<std::string> splitArguments(std::string_view input) {
  std::vector<std::string> arguments;
  if (input.empty())
    return arguments;
  size_t start = 0;
  for (;;) {
    const size_t end = input.find('\0', start);
    arguments.emplace_back(input.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos)
      return arguments;
    // After a trailing NUL, start equals input.size(); find then returns npos and substr yields
    // the last, empty argument without throwing.
    start = end + 1;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::vector<std::string> arguments = splitArguments(input);
  std::vector<std::string> looked;
  // Records each name asked for, so the checks below can tell whether and how often the parser
  // consulted the environment. Only CDPATH has a value, with empty elements in the middle and at
  // the end.
  const sightcheck::LookupEnv lookup = [&looked](const std::string& name) {
    looked.push_back(name);
    return name == "CDPATH" ? std::optional<std::string>("a::b:") : std::nullopt;
  };
  const sightcheck::CommandLine got = sightcheck::parseCommandLine(arguments, lookup);
  using Outcome = sightcheck::CommandLine::Outcome;
  SIGHTCHECK_CHECK(got.outcome == Outcome::run || got.outcome == Outcome::help ||
                   got.outcome == Outcome::error);
  if (got.outcome == Outcome::error) {
    SIGHTCHECK_CHECK(startsWith(got.message, "bad flag syntax: ") ||
                     startsWith(got.message, "flag provided but not defined: -") ||
                     startsWith(got.message, "invalid boolean value \"") ||
                     startsWith(got.message, "flag needs an argument: -"));
    return 0;
  }
  if (got.outcome == Outcome::help)
    return 0;

  const sightcheck::Config& config = got.config;
  // The paths are the unchanged tail of the arguments; the roots only come without paths.
  const std::vector<std::string>& paths = config.GitRepositoryPaths;
  // Must precede the comparison below: with more paths than arguments, arguments.end() minus the
  // count would point before the first argument.
  SIGHTCHECK_CHECK(paths.size() <= arguments.size());
  SIGHTCHECK_CHECK(std::equal(paths.begin(), paths.end(),
                              arguments.end() - static_cast<std::ptrdiff_t>(paths.size())));
  if (!paths.empty()) {
    SIGHTCHECK_CHECK(config.GitRepositoryRoots.empty());
    SIGHTCHECK_CHECK(looked.empty());
  } else {
    // Without paths exactly one variable is looked up, which also makes looked[0] valid below.
    SIGHTCHECK_CHECK(looked.size() == 1);
    SIGHTCHECK_CHECK(!config.GitRepositoryRoots.empty());
    // "a::b:" must split into "a", "", "b", "", keeping both empty elements. Any other name was
    // answered with nullopt, and the roots are then a single empty string.
    if (looked[0] == "CDPATH")
      SIGHTCHECK_CHECK((config.GitRepositoryRoots == std::vector<std::string>{"a", "", "b", ""}));
    else
      SIGHTCHECK_CHECK(config.GitRepositoryRoots == std::vector<std::string>{""});
  }
  // Flags never reach the paths unless they follow a path or "--".
  if (!paths.empty() && paths.size() == arguments.size())
    SIGHTCHECK_CHECK(paths[0].size() < 2 || paths[0][0] != '-');
  return 0;
}
