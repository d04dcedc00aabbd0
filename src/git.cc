#include "git.h"

#include <strings.h>

#include <algorithm>
#include <array>

#include "io.h"
#include "log.h"
#include "text.h"

extern char** environ;

namespace sightcheck {

std::string gitFetchCommand = "git fetch";

namespace {

// git's reference-update lines start with a blank and a one-character flag; "*" marks a
// reference the fetch created (a new branch or tag). The flag is the same in every language,
// unlike the summary beside it ("[new branch]").
bool createsReference(std::string_view output) {
  for (size_t start = 0; start < output.size();) {
    if (output.compare(start, 3, " * ") == 0)
      return true;
    const size_t end = output.find('\n', start);
    if (end == std::string_view::npos)
      break;
    start = end + 1;
  }
  return false;
}

// What git's own children in another repository lose (git rev-parse --local-env-vars), less the
// user's command-line configuration, which git keeps too; and the namespace, which would hide the
// remote's references from a fetch.
constexpr std::array<std::string_view, 15> repositoryVariables = {
    "GIT_ALTERNATE_OBJECT_DIRECTORIES",
    "GIT_CONFIG",
    "GIT_OBJECT_DIRECTORY",
    "GIT_DIR",
    "GIT_WORK_TREE",
    "GIT_IMPLICIT_WORK_TREE",
    "GIT_GRAFT_FILE",
    "GIT_INDEX_FILE",
    "GIT_NO_REPLACE_OBJECTS",
    "GIT_REPLACE_REF_BASE",
    "GIT_PREFIX",
    "GIT_INTERNAL_SUPER_PREFIX",
    "GIT_SHALLOW_FILE",
    "GIT_COMMON_DIR",
    "GIT_NAMESPACE",
};

// Trace variables that shape what a trace holds, not where it goes.
constexpr std::array<std::string_view, 2> traceModifiers = {"GIT_TRACE_CURL_NO_DATA",
                                                            "GIT_TRACE_REDACT"};
constexpr std::array<std::string_view, 3> trace2Destinations = {"GIT_TRACE2", "GIT_TRACE2_EVENT",
                                                                "GIT_TRACE2_PERF"};

// Set for every command; whatever the user had for them goes.
//  - No prompt on a terminal (there is none either) and no askpass dialog of git's (an empty
//    GIT_ASKPASS also hides core.askPass and SSH_ASKPASS from git) or of ssh's.
//  - No optional locks: git status would otherwise rewrite the index, and a git add or commit of
//    the user's in the same repository fails on its lock meanwhile.
constexpr std::array<std::string_view, 4> forcedVariables = {
    "GIT_TERMINAL_PROMPT=0", "GIT_ASKPASS=", "SSH_ASKPASS_REQUIRE=never", "GIT_OPTIONAL_LOCKS=0"};

// Settings after the user's own, so they win: the fetch output keeps its full form and git's
// abbreviation, a fetch leaves no hint behind and starts no maintenance (which would repack,
// take locks the user's commands need and go on after the run), writes no commit graph, and no
// credential helper that can ask a person does so.
constexpr std::string_view pinnedConfiguration =
    "'fetch.output=full' 'core.abbrev=auto' 'advice.fetchShowForcedUpdates=false' 'gc.auto=0' "
    "'maintenance.auto=false' 'fetch.writeCommitGraph=false' 'credential.interactive=false'";

template <size_t N>
bool listed(const std::array<std::string_view, N>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

bool namesVariable(std::string_view assignment, std::string_view name) {
  const size_t equals = assignment.find('=');
  return assignment.substr(0, equals) == name;
}

bool traceIsOff(std::string_view value) {
  return value.empty() || value == "0" ||
         (value.size() == 5 && strncasecmp(value.data(), "false", 5) == 0);
}

// A trace whose value sends it to standard error (1, 2, true), to a descriptor the command does
// not have, or nowhere known (git then warns on standard error) would mix with the output the
// probes read; one into a file, or off, is the user's and stays.
bool traceReachesOutput(std::string_view name, std::string_view value) {
  if (name == "GIT_CURL_VERBOSE" || name == "GIT_TRACE2_DST_DEBUG")
    return true;
  const bool trace2 = listed(trace2Destinations, name);
  const bool trace =
      name == "GIT_TRACE" || (name.substr(0, 10) == "GIT_TRACE_" && !listed(traceModifiers, name));
  if (!trace && !trace2)
    return false;
  if (traceIsOff(value) || value[0] == '/')
    return false;
  return !(trace2 && value.substr(0, 8) == "af_unix:");
}

// Made once: the tool's own environment does not change while a run goes on.
char* const* probeEnvironment() {
  static const std::vector<std::string> texts = [] {
    std::vector<std::string> own;
    for (char** entry = environ; *entry != nullptr; ++entry)
      own.emplace_back(*entry);
    return gitEnvironment(own);
  }();
  static const std::vector<char*> pointers = [] {
    std::vector<char*> list;
    for (const std::string& text : texts)
      list.push_back(const_cast<char*>(text.c_str()));
    list.push_back(nullptr);
    return list;
  }();
  return pointers.data();
}

}  // namespace

std::vector<std::string> gitEnvironment(const std::vector<std::string>& environment) {
  std::vector<std::string> edited;
  edited.reserve(environment.size() + forcedVariables.size() + 1);
  std::string configuration;
  for (const std::string& assignment : environment) {
    const size_t equals = assignment.find('=');
    const std::string_view name = std::string_view(assignment).substr(0, equals);
    const std::string_view value = equals == std::string::npos
                                       ? std::string_view()
                                       : std::string_view(assignment).substr(equals + 1);
    // SSH_ASKPASS goes too: an ssh without SSH_ASKPASS_REQUIRE reads it.
    if (listed(repositoryVariables, name) || traceReachesOutput(name, value) ||
        name == "SSH_ASKPASS")
      continue;
    if (std::any_of(forcedVariables.begin(), forcedVariables.end(),
                    [&](std::string_view forced) { return namesVariable(forced, name); }))
      continue;
    if (name == "GIT_CONFIG_PARAMETERS") {
      configuration = value;
      continue;
    }
    edited.push_back(assignment);
  }
  edited.insert(edited.end(), forcedVariables.begin(), forcedVariables.end());
  if (!configuration.empty())
    configuration += ' ';
  configuration += pinnedConfiguration;
  edited.push_back("GIT_CONFIG_PARAMETERS=" + configuration);
  return edited;
}

std::string gitErrorText(std::string_view command, const Error& error) {
  return formatText(gitErrorTemplate, {command, error});
}

bool GitReport::GitSkipStatus() {
  return readSkipStatus(gitSkipCommand,
                        execute(RepoPath, std::string(gitSkipCommand), probeEnvironment()));
}

void GitReport::GitRemote() {
  readRemote(gitRemoteCommand,
             execute(RepoPath, std::string(gitRemoteCommand), probeEnvironment()));
}

void GitReport::GitStatus() {
  readStatus(gitStatusCommand,
             execute(RepoPath, std::string(gitStatusCommand), probeEnvironment()));
}

void GitReport::GitFetch() {
  // Read at each call: the configuration may have switched it to a dry run.
  const std::string command = gitFetchCommand;
  readFetch(command, execute(RepoPath, command, probeEnvironment()));
}

void GitReport::GitRevList() {
  readRevList(gitRevListCommand,
              execute(RepoPath, std::string(gitRevListCommand), probeEnvironment()));
}

bool GitReport::readSkipStatus(std::string_view command, const Executed& result) {
  // Exit status 1 only says the key is not set.
  if (result.error && result.error->message != "exit status 1") {
    SkipError = gitErrorText(command, *result.error);
  }
  if (result.output.find("true") != std::string::npos) {
    SkipOutput = result.output;
    return true;
  }
  return false;
}

void GitReport::readRemote(std::string_view command, const Executed& result) {
  if (result.error) {
    RemoteError = gitErrorText(command, *result.error);
    RemoteOutput = RepoPath;
    return;
  }
  std::vector<std::string> words = splitFields(result.output);
  if (words.size() >= 2)
    RemoteOutput = std::move(words[1]);
}

void GitReport::readStatus(std::string_view command, Executed result) {
  if (result.error) {
    StatusError = gitErrorText(command, *result.error);
    return;
  }
  if (!isBlank(result.output))
    StatusOutput = std::move(result.output);
}

void GitReport::readFetch(std::string_view command, Executed result) {
  if (result.error)
    FetchError = gitErrorText(command, *result.error);
  if (result.output.find(gitFetchPendingReview) != std::string::npos ||
      createsReference(result.output)) {
    FetchOutput = std::move(result.output);
  }
}

void GitReport::readRevList(std::string_view command, const Executed& result) {
  if (result.error)
    RevListError = gitErrorText(command, *result.error);
  long ahead = 0;
  long behind = 0;
  const std::string_view output = result.output;
  size_t start = 0;
  for (;;) {
    const size_t end = output.find('\n', start);
    const std::string_view line =
        output.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (!line.empty() && line[0] == '>') {
      ++behind;
      RevListOutput += "  ";
      RevListOutput += line;
      RevListOutput += '\n';
    } else if (!line.empty() && line[0] == '<') {
      ++ahead;
    }
    if (end == std::string_view::npos)
      break;
    start = end + 1;
  }
  if (ahead > 0) {
    RevListAhead = formatText("The master branch is %d commits ahead of origin/master.\n", {ahead});
  }
  if (behind > 0) {
    RevListBehind = formatText("The master branch is %d commits behind origin/master.\n", {behind});
  }
}

std::string GitReport::Progress() const {
  std::string status;
  status.push_back(!StatusError.empty() || !FetchError.empty() || !RemoteError.empty() ||
                           !RevListError.empty()
                       ? '!'
                       : ' ');
  status.push_back(StatusOutput.empty() ? ' ' : 'M');
  status.push_back(RevListAhead.empty() ? ' ' : 'A');
  status.push_back(RevListBehind.empty() ? ' ' : 'B');
  status.push_back(FetchOutput.empty() ? ' ' : 'F');
  status.push_back(SkipOutput.empty() ? ' ' : 'S');
  return formatText("[%-6s] %s", {status, RepoPath});
}

}  // namespace sightcheck
