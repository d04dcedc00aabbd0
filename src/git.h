#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "result.h"

namespace sightcheck {

inline constexpr std::string_view gitSkipCommand = "git config --get review.skip";
inline constexpr std::string_view gitRemoteCommand = "git remote -v";
inline constexpr std::string_view gitStatusCommand = "git status --porcelain -uall";
inline constexpr std::string_view gitRevListCommand =
    "git rev-list --left-right master...origin/master";
inline constexpr std::string_view gitFetchPendingReview = "..";
inline constexpr std::string_view gitErrorTemplate = "[ERROR] Could not execute [%s]: %v\n";

// "git fetch", or "git fetch --dry-run" once the configuration has switched fetching off.
// Written only before any worker starts.
extern std::string gitFetchCommand;

// Everything a run learns about one repository. Empty text means nothing found.
struct GitReport {
  std::string RepoPath;
  std::string RemoteError;
  std::string StatusError;
  std::string FetchError;
  std::string RevListError;
  std::string SkipError;
  std::string RemoteOutput;
  std::string StatusOutput;
  std::string FetchOutput;
  std::string RevListOutput;
  std::string SkipOutput;
  std::string RevListAhead;
  std::string RevListBehind;
  // A copy for a further entry of the run's list that names the same repository: the categories
  // already hold what it says.
  bool repeatedEntry = false;

  bool GitSkipStatus();
  void GitRemote();
  void GitStatus();
  void GitFetch();
  void GitRevList();

  // What each probe makes of its command's result; the probes above run the command first. The
  // results that may hold a big text are taken by value, so that the text moves into the report.
  bool readSkipStatus(std::string_view command, const Executed& result);
  void readRemote(std::string_view command, const Executed& result);
  void readStatus(std::string_view command, Executed result);
  void readFetch(std::string_view command, Executed result);
  void readRevList(std::string_view command, const Executed& result);

  // "[CODE  ] PATH" with the six-position status code.
  std::string Progress() const;
};

// gitErrorTemplate filled with a command text and an error.
std::string gitErrorText(std::string_view command, const Error& error);

// The environment of the git commands the probes run, made from the tool's own ("NAME=value"
// each): without what would point git at another repository than the one it runs in, or send
// its diagnostics into the output the probes read; with what keeps git and ssh from waiting for a
// person, keeps the probes out of the way of the user's own git commands in the same repository
// (no optional locks, no maintenance after a fetch), and keeps the output in the form the probes
// read. Everything else (credentials, proxies, ssh and the user's configuration) stays.
std::vector<std::string> gitEnvironment(const std::vector<std::string>& environment);

}  // namespace sightcheck
