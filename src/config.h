#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "journal.h"
#include "result.h"

namespace sightcheck {

// An environment lookup that tells unset (nullopt) from empty.
using LookupEnv = std::function<std::optional<std::string>(const std::string& name)>;
std::optional<std::string> processEnvironment(const std::string& name);

struct Config {
  // Every field a flag sets at that flag's default.
  Config();

  bool GitFetch;
  std::vector<std::string> GitRepositoryPaths;
  std::vector<std::string> GitRepositoryRoots;
  std::string GitGUILauncher;
  std::string OutputFilePath;

  // Trims OutputFilePath (storing it back), resolves it through the environment, logs what it
  // decided and opens the journal for appending; every problem ends in standard output. The file
  // is never created or truncated.
  OutputDestination OpenOutputWriter(const LookupEnv& lookup = processEnvironment);

  // destination itself while its path still names its file; otherwise (an editor saved the
  // journal by renaming a new file over it) logs so and opens the path again as OpenOutputWriter
  // does, standard output on any problem.
  OutputDestination ReopenReplacedOutput(OutputDestination destination) const;
};

// What the command line asked for.
struct CommandLine {
  enum class Outcome { run, help, error };
  Outcome outcome = Outcome::run;
  Config config;
  std::string message;  // the error's first line, for Outcome::error
};

// Parses the arguments after the program name; reads the roots variable through lookup only when
// no repository paths are given. Changes nothing process-wide.
CommandLine parseCommandLine(const std::vector<std::string>& arguments, const LookupEnv& lookup);

// The whole help text, as written to standard error.
std::string helpText();

// The first phase of a run. Prints the help text and ends the process with status 2 on a help
// request or a command-line error; logs the dry-run line and switches gitFetchCommand to it.
Config ReadConfig(int argc, char** argv);

}  // namespace sightcheck
