/*
 * Turns the command line into a Config, builds the help text and opens the destination of the
 * final report. One flag table drives defaults, parsing and help: each entry carries a function
 * that yields a pointer to the variable it sets, so these three loops need no code per flag.
 * ReadConfig is the entry for a real process, and it may end that process or alter the global
 * fetch command. parseCommandLine reaches the environment through the lookup it is given and
 * reports errors and help requests as an outcome. The journal is opened in a separate step, from
 * the OutputFilePath that parsing left behind.
 */
#include "config.h"

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>

#include "fd.h"
#include "git.h"
#include "log.h"
#include "text.h"

namespace sightcheck {

namespace {

// The fixed upper part of the help text, the blank after "...safe enough." included.
constexpr std::string_view doc =
    "# sightcheck\n"
    "\n"
    "sightcheck facilitates visual inspection (code review) of git\n"
    "repositories that meet any of the following criteria:\n"
    "\n"
    "1. New content was fetched\n"
    "2. Behind origin/master\n"
    "3. Ahead of origin/master\n"
    "4. Messy (have uncommitted state)\n"
    "5. Throw errors for the required git operations (listed below)\n"
    "\n"
    "We use variants of the following commands to ascertain the\n"
    "status of each repository:\n"
    "\n"
    "- `git remote`    (shows remote address)\n"
    "- `git status`    (shows uncommitted files)\n"
    "- `git fetch`     (finds new commits/tags/branches)\n"
    "- `git rev-list`  (lists commits behind/ahead of master)\n"
    "\n"
    "...all of which should be safe enough. \n"
    "\n"
    "Each repository that meets any criteria above will be\n"
    "presented for review. After all reviews are complete a\n"
    "concatenated report of all output from `git fetch` for\n"
    "repositories that were behind their origin is printed to\n"
    "stdout. Only repositories with \"bramblecote\" in their\n"
    "path are included in this report.\n"
    "\n"
    "Repositories are identified for consideration from path values\n"
    "supplied as non-flag command line arguments or via the roots\n"
    "flag (see details below).\n"
    "\n"
    "Installation:\n"
    "\n"
    "    cmake --preset release && cmake --build --preset release && cmake --install build/release\n"
    "\n"
    "CLI Flags:\n";

// What the flags set: the configuration, and the name of the variable that lists the roots.
struct FlagTargets {
  Config& config;
  // Holds a variable's name, not paths. It lives outside Config because parsing resolves it into
  // GitRepositoryRoots and then drops it.
  std::string& roots;
};

// One command-line flag. Its default is written here only: Config starts from it, the parser
// starts the roots variable from it and the help text shows it.
struct Flag {
  std::string_view name;
  std::string_view defaultValue;  // as the help text shows it, before quoting
  // Lines are separated by '\n' with none at the end, since helpText appends the default to the
  // last line.
  std::string_view usage;
  // The field the flag sets: a boolean flag has the first, a flag with a value the second.
  bool* (*boolean)(FlagTargets targets);
  // Exactly one of the two pointers must be set: setDefaults and the parser test boolean and, when
  // it is null, call text unchecked.
  std::string* (*text)(FlagTargets targets);
};

// In definition order; the help text lists them by name.
constexpr std::array<Flag, 4> flags = {{
    {"gui", "smerge", "The external git GUI application to use for visual reviews.\n-->", nullptr,
     [](FlagTargets t) { return &t.config.GitGUILauncher; }},
    {"outfile", "BRAMBLE_REVIEW_LOG",
     "The path or name of the environment variable containing the\npath to your pre-existing code review file. If the file exists\nthe final log entry will be appended to that file instead of stdout.\n-->",
     nullptr, [](FlagTargets t) { return &t.config.OutputFilePath; }},
    {"fetch", "true",
     "When false, suppress all git fetch operations via --dry-run.\nRepositories with updates will still be included in the review.\n-->",
     [](FlagTargets t) { return &t.config.GitFetch; }, nullptr},
    {"roots", "CDPATH",
     "The name of the environment variable containing colon-separated\npath values to scan for any git repositories contained therein.\nScanning is NOT recursive.\nNOTE: this flag will be ignored in the case that non-flag command\nline arguments representing paths to git repositories are provided.\n-->",
     nullptr, [](FlagTargets t) { return &t.roots; }},
}};

const Flag* findFlag(std::string_view name) {
  for (const Flag& flag : flags) {
    if (flag.name == name)
      return &flag;
  }
  return nullptr;
}

// Accepts exactly these spellings; anything else, such as "yes", "tRUE" or an empty value, gives
// nullopt.
std::optional<bool> parseBool(std::string_view value) {
  for (const std::string_view yes : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (value == yes)
      return true;
  }
  for (const std::string_view no : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (value == no)
      return false;
  }
  return std::nullopt;
}

// Every flag's target at the flag's default.
void setDefaults(FlagTargets targets) {
  for (const Flag& flag : flags) {
    if (flag.boolean != nullptr) {
      *flag.boolean(targets) = parseBool(flag.defaultValue).value_or(false);
    } else {
      *flag.text(targets) = flag.defaultValue;
    }
  }
}

// Empty pieces are kept: "/a::/b" gives "/a", "" and "/b", and an empty string gives one empty
// piece rather than none.
std::vector<std::string> splitColons(std::string_view s) {
  std::vector<std::string> pieces;
  for (;;) {
    const size_t colon = s.find(':');
    pieces.emplace_back(s.substr(0, colon));
    if (colon == std::string_view::npos)
      return pieces;
    s.remove_prefix(colon + 1);
  }
}

CommandLine failed(std::string message) {
  CommandLine result;
  result.outcome = CommandLine::Outcome::error;
  result.message = std::move(message);
  return result;
}

// Opens the journal at path, which name led to, and logs the outcome; anything but an existing
// file that opens ends in standard output.
OutputDestination openLoggedJournal(const std::string& name, const std::string& path) {
  // An empty optional goes straight to standard output without an error line; an open that was
  // tried and failed is logged first.
  if (std::optional<Result<OutputDestination>> opened = openJournal(path)) {
    if (opened->ok()) {
      logLine("Final report will be appended to", path);
      return std::move(opened->value());
    }
    logFormat("Could not open file for appending: [%s] Error: %v", name, opened->error());
  }
  logLine("Final report will appear in stdout.");
  return OutputDestination::standardOutput();
}

}  // namespace

// A variable set to nothing yields an empty string, distinct from nullopt for an unset one. The
// value is copied because a later change to the environment may invalidate getenv's pointer.
std::optional<std::string> processEnvironment(const std::string& name) {
  // getenv would match "A=B" against the variable A.
  if (name.empty() || name.find('=') != std::string::npos)
    return std::nullopt;
  const char* value = ::getenv(name.c_str());
  if (value == nullptr)
    return std::nullopt;
  return std::string(value);
}

// Trims OutputFilePath in place, so a later reopening logs the trimmed name. The text is tried as
// a variable name first and used as a path if the lookup finds nothing: with BRAMBLE_REVIEW_LOG
// unset, the path is a file of that name in the working directory.
OutputDestination Config::OpenOutputWriter(const LookupEnv& lookup) {
  OutputFilePath = std::string(trimSpace(OutputFilePath));
  if (OutputFilePath.empty())
    return OutputDestination::standardOutput();
  std::string path = OutputFilePath;
  if (std::optional<std::string> value = lookup(OutputFilePath)) {
    path = std::move(*value);
    logFormat("Found output path in environment variable: %s=%s", OutputFilePath, path);
  }
  return openLoggedJournal(OutputFilePath, path);
}

// Reopens the path resolved earlier instead of looking the variable up again; OutputFilePath
// serves just as the name in the error line.
OutputDestination Config::ReopenReplacedOutput(OutputDestination destination) const {
  if (destination.pathStillNamesIt())
    return destination;
  const std::string path = destination.filePath();
  logLine("Journal file was replaced or removed while waiting; opening its path again:", path);
  return openLoggedJournal(OutputFilePath, path);
}

// The roots default lands in a local that is discarded, so GitRepositoryRoots is not filled here.
Config::Config() {
  std::string roots;
  setDefaults(FlagTargets{*this, roots});
}

CommandLine parseCommandLine(const std::vector<std::string>& arguments, const LookupEnv& lookup) {
  CommandLine result;
  Config& config = result.config;
  std::string roots;
  const FlagTargets targets{config, roots};
  // Config has set its own defaults already; this call is needed for the local roots.
  setDefaults(targets);
  size_t i = 0;
  for (; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    // The first argument that is no flag, a lone "-" included, ends the flags: in "repo
    // -fetch=false" both words become paths.
    if (argument.size() < 2 || argument[0] != '-')
      break;
    if (argument == "--") {
      ++i;
      break;
    }
    std::string_view body(argument);
    // One dash or two mean the same: "-gui=x" and "--gui=x" both leave "gui=x".
    body.remove_prefix(body[1] == '-' ? 2 : 1);
    if (body.empty() || body[0] == '-' || body[0] == '=')
      return failed("bad flag syntax: " + argument);
    // Splits at the first '=', so "-outfile=a=b" has the value "a=b".
    const size_t equals = body.find('=');
    const std::string_view name = body.substr(0, equals);
    // A flag and a view instead of optional<string_view>: GCC 12 at -O2 warns the view may be
    // used uninitialised.
    const bool hasInlineValue = equals != std::string_view::npos;
    const std::string_view inlineValue =
        hasInlineValue ? body.substr(equals + 1) : std::string_view();
    const Flag* flag = findFlag(name);
    if (flag == nullptr) {
      // Reached when the table has no such flag, so an entry named "h" or "help" would take
      // precedence.
      if (name == "help" || name == "h") {
        CommandLine help;
        help.outcome = CommandLine::Outcome::help;
        return help;
      }
      return failed(formatText("flag provided but not defined: -%s", {name}));
    }
    if (flag->boolean != nullptr) {
      // A boolean flag never consumes the next argument: "-fetch false" sets it to true and leaves
      // "false" as the first path.
      std::optional<bool> value = true;
      if (hasInlineValue) {
        value = parseBool(inlineValue);
        if (!value)
          return failed(formatText("invalid boolean value %q for -%s: %v",
                                   {inlineValue, name, "parse error"}));
      }
      *flag->boolean(targets) = *value;
      continue;
    }
    std::string value;
    // Tests for the '=', not for a non-empty value: "-gui=" sets an empty string instead of taking
    // the next argument.
    if (hasInlineValue) {
      value = inlineValue;
    } else if (i + 1 < arguments.size()) {
      // Taken even if it looks like a flag: "-gui -fetch" sets gui to "-fetch".
      value = arguments[++i];
    } else {
      return failed(formatText("flag needs an argument: -%s", {name}));
    }
    *flag->text(targets) = std::move(value);
  }
  config.GitRepositoryPaths.assign(arguments.begin() + static_cast<std::ptrdiff_t>(i),
                                   arguments.end());
  // The variable is read after all flags, so the last -roots wins. Unset, it gives a single empty
  // root, not an empty list.
  if (config.GitRepositoryPaths.empty())
    config.GitRepositoryRoots = splitColons(lookup(roots).value_or(""));
  return result;
}

std::string helpText() {
  std::array<const Flag*, flags.size()> byName;
  std::transform(flags.begin(), flags.end(), byName.begin(), [](const Flag& f) { return &f; });
  // Sorts pointers, leaving the table in definition order; the help shows fetch, gui, outfile,
  // roots.
  std::sort(byName.begin(), byName.end(),
            [](const Flag* a, const Flag* b) { return a->name < b->name; });
  std::string text(doc);
  text += "\n\n```\n";
  for (const Flag* flag : byName) {
    text += "  -";
    text += flag->name;
    if (flag->boolean == nullptr)
      text += " string";
    text += '\n';
    std::string_view usage = flag->usage;
    for (;;) {
      const size_t newline = usage.find('\n');
      text += "    \t";
      text += usage.substr(0, newline);
      // Leaves before adding a newline, so the default follows the closing "-->" on the same line.
      if (newline == std::string_view::npos)
        break;
      text += '\n';
      usage.remove_prefix(newline + 1);
    }
    text += " (default ";
    text += flag->boolean != nullptr ? std::string(flag->defaultValue) : quote(flag->defaultValue);
    text += ")\n";
  }
  text += "```\n";
  return text;
}

Config ReadConfig(int argc, char** argv) {
  std::vector<std::string> arguments;
  for (int i = 1; i < argc && argv[i] != nullptr; ++i)
    arguments.emplace_back(argv[i]);
  CommandLine commandLine = parseCommandLine(arguments, processEnvironment);
  // A help request ends like an error, on standard error with status 2, but without a message
  // above the help.
  if (commandLine.outcome != CommandLine::Outcome::run) {
    std::string text;
    if (commandLine.outcome == CommandLine::Outcome::error)
      text = commandLine.message + "\n";
    text += helpText();
    (void)writeAll(STDERR_FILENO, text);
    std::exit(2);
  }
  if (!commandLine.config.GitFetch) {
    logLine("Running git fetch with --dry-run (updated repositories will not be reviewed).");
    // Changes a global, so this must happen before the command is used; a second call with fetch
    // off would append the option again.
    gitFetchCommand += " --dry-run";
  }
  // A member of a local is not moved implicitly on return; without std::move it would be copied.
  return std::move(commandLine.config);
}

}  // namespace sightcheck
