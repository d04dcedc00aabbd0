// The roots variable, read when the command line names no repository: it is split at every
// colon, empty pieces kept and nothing trimmed, against a split of this target's own.
//
// Without a NUL byte the input is the value of CDPATH and there are no arguments. With one, the
// text before the first NUL names the variable (passed as -roots=NAME) and the rest is its
// value; a first byte of 0x01 before the name leaves the variable unset.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "check.h"
#include "config.h"
#include "reference.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t nul = input.find('\0');
  std::string name = "CDPATH";
  std::vector<std::string> arguments;
  std::optional<std::string> value = std::string(input);
  if (nul != std::string_view::npos) {
    name = input.substr(0, nul);
    value = input.substr(nul + 1);
    if (!name.empty() && name[0] == '\x01') {
      name.erase(0, 1);
      value.reset();
    }
    arguments.push_back("-roots=" + name);
  }

  std::vector<std::string> looked;
  const sightcheck::LookupEnv lookup = [&](const std::string& wanted) {
    looked.push_back(wanted);
    return wanted == name ? value : std::nullopt;
  };
  const sightcheck::CommandLine got = sightcheck::parseCommandLine(arguments, lookup);
  SIGHTCHECK_CHECK(got.outcome == sightcheck::CommandLine::Outcome::run);
  SIGHTCHECK_CHECK(looked == std::vector<std::string>{name});
  const std::vector<std::string>& roots = got.config.GitRepositoryRoots;
  // An unset variable reads as the empty text, which is one empty root.
  SIGHTCHECK_CHECK(roots == fuzzing::splitAt(value.value_or(""), ':'));
  SIGHTCHECK_CHECK(got.config.GitRepositoryPaths.empty());

  // The pieces joined with colons give the value back.
  std::string joined;
  for (size_t i = 0; i < roots.size(); ++i)
    joined += (i == 0 ? "" : ":") + roots[i];
  SIGHTCHECK_CHECK(joined == value.value_or(""));

  // The other fields keep their defaults.
  const sightcheck::Config defaults;
  SIGHTCHECK_CHECK(got.config.GitFetch == defaults.GitFetch);
  SIGHTCHECK_CHECK(got.config.GitGUILauncher == defaults.GitGUILauncher);
  SIGHTCHECK_CHECK(got.config.OutputFilePath == defaults.OutputFilePath);
  return 0;
}
