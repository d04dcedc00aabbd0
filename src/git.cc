#include "git.h"

#include "io.h"
#include "log.h"
#include "text.h"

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

}  // namespace

std::string gitErrorText(std::string_view command, const Error& error) {
  return formatText(gitErrorTemplate, {command, error});
}

bool GitReport::GitSkipStatus() {
  return readSkipStatus(gitSkipCommand, execute(RepoPath, std::string(gitSkipCommand)));
}

void GitReport::GitRemote() {
  readRemote(gitRemoteCommand, execute(RepoPath, std::string(gitRemoteCommand)));
}

void GitReport::GitStatus() {
  readStatus(gitStatusCommand, execute(RepoPath, std::string(gitStatusCommand)));
}

void GitReport::GitFetch() {
  // Read at each call: the configuration may have switched it to a dry run.
  const std::string command = gitFetchCommand;
  readFetch(command, execute(RepoPath, command));
}

void GitReport::GitRevList() {
  readRevList(gitRevListCommand, execute(RepoPath, std::string(gitRevListCommand)));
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
