/*
 * Checks GitReport at two levels. The GitProbeTest cases build real repositories in a temporary
 * directory, run the probes with git and compare the report's fields and its Progress line. The
 * tests of the read methods start no git and pass in made-up Executed results, which reaches exit
 * codes and outputs that are hard to provoke. The GitEnvironment tests cover which variables
 * gitEnvironment passes on and which it forces. The fetch command is a global, so a test that
 * changes it has to restore it.
 */
#include "git.h"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing.h"

namespace sightcheck {
namespace {

class GitProbeTest : public ::testing::Test {
 protected:
  // The probes in the order a worker runs them, the review probes only when not skipped.
  GitReport probe(const std::string& path) {
    // GitFetch has to come before GitRevList: the fetch moves origin/master, and the rev-list
    // compares master with that local copy. Swapped, a fresh push to the origin would be missing
    // from this report's counts.
    GitReport report;
    report.RepoPath = path;
    if (!report.GitSkipStatus()) {
      report.GitRemote();
      report.GitStatus();
      report.GitFetch();
      report.GitRevList();
    }
    return report;
  }

  TempDir tmp;
  // Has to stay below tmp, as members are initialised in declaration order and this one builds its
  // path from tmp.
  std::string origin = makeOrigin(tmp / "origin.git");
};

TEST_F(GitProbeTest, CleanCloneHasNothingToReport) {
  const std::string repo = cloneOrigin(origin, tmp / "clean");
  const GitReport report = probe(repo);
  EXPECT_EQ(report.RemoteOutput, origin);
  EXPECT_EQ(report.RemoteError + report.StatusError + report.FetchError + report.RevListError +
                report.SkipError,
            "");
  EXPECT_EQ(report.StatusOutput + report.FetchOutput + report.RevListOutput + report.SkipOutput +
                report.RevListAhead + report.RevListBehind,
            "");
  EXPECT_EQ(report.Progress(), "[      ] " + repo);
}

TEST_F(GitProbeTest, BehindAfterAPushToOrigin) {
  const std::string repo = cloneOrigin(origin, tmp / "behind");
  // Taken before the fetch in probe, which overwrites origin/master; it is the left side of the
  // "old..new" range that the fetch prints.
  const std::string before = revParse(repo, "origin/master");
  pushToOrigin(origin, 2);
  const std::string tip = revParse(origin, "master");
  const GitReport report = probe(repo);
  EXPECT_EQ(report.FetchError, "");
  EXPECT_NE(report.FetchOutput.find(before.substr(0, 7) + ".." + tip.substr(0, 7)),
            std::string::npos)
      << report.FetchOutput;
  EXPECT_EQ(report.RevListError, "");
  EXPECT_EQ(report.RevListBehind, "The master branch is 2 commits behind origin/master.\n");
  EXPECT_EQ(report.RevListAhead, "");
  const std::string middle = revParse(origin, "master~1");
  // Rev-list prints the newest commit first, hence the tip before its parent. The > marks commits
  // reachable only from the right side, origin/master, and the report indents each by two spaces.
  EXPECT_EQ(report.RevListOutput, "  >" + tip + "\n  >" + middle + "\n");
  EXPECT_EQ(report.Progress(), "[   BF ] " + repo);
}

TEST_F(GitProbeTest, NewBranchAndTagAloneAreFetchedContent) {
  const std::string repo = cloneOrigin(origin, tmp / "tracking");
  pushBranchAndTag(origin, tmp / "pusher");
  const GitReport report = probe(repo);
  EXPECT_EQ(report.FetchError, "");
  EXPECT_EQ(report.FetchOutput.find(".."), std::string::npos) << report.FetchOutput;
  EXPECT_NE(report.FetchOutput.find("[new branch]"), std::string::npos) << report.FetchOutput;
  EXPECT_NE(report.FetchOutput.find("[new tag]"), std::string::npos) << report.FetchOutput;
  EXPECT_EQ(report.RevListBehind + report.RevListAhead, "");
  EXPECT_EQ(report.Progress(), "[    F ] " + repo);
}

TEST_F(GitProbeTest, MessyKeepsTheWholeStatusOutput) {
  const std::string repo = makeMessy(origin, tmp / "messy");
  const GitReport report = probe(repo);
  EXPECT_EQ(report.StatusError, "");
  EXPECT_EQ(report.StatusOutput, "A  staged.txt\n?? new/untracked.txt\n");
  EXPECT_EQ(report.Progress(), "[ M    ] " + repo);
}

TEST_F(GitProbeTest, AheadSaysCommitsEvenForOne) {
  const std::string repo = makeAhead(origin, tmp / "ahead", 1);
  const GitReport report = probe(repo);
  EXPECT_EQ(report.RevListError, "");
  EXPECT_EQ(report.RevListAhead, "The master branch is 1 commits ahead of origin/master.\n");
  EXPECT_EQ(report.RevListBehind, "");
  // Commits ahead are counted but not listed: RevListOutput takes just the lines marked >.
  EXPECT_EQ(report.RevListOutput, "");
  EXPECT_EQ(report.FetchOutput, "");
  EXPECT_EQ(report.Progress(), "[  A   ] " + repo);
}

TEST_F(GitProbeTest, SkippedRunsOnlyTheSkipProbe) {
  const std::string repo = makeSkipped(origin, tmp / "skipped");
  pushToOrigin(origin, 1);  // a fetch would find something
  const GitReport report = probe(repo);
  EXPECT_EQ(report.SkipOutput, "true\n");
  EXPECT_EQ(report.SkipError, "");
  EXPECT_EQ(report.RemoteOutput + report.FetchOutput + report.RevListBehind, "");
  EXPECT_EQ(report.Progress(), "[     S] " + repo);
}

TEST_F(GitProbeTest, UnsetSkipKeyIsNoError) {
  GitReport report;
  report.RepoPath = cloneOrigin(origin, tmp / "plain");
  // git config --get exits with status 1 for an unset key, which the report takes as "do not skip"
  // and not as a failure.
  EXPECT_FALSE(report.GitSkipStatus());
  EXPECT_EQ(report.SkipError + report.SkipOutput, "");
}

TEST_F(GitProbeTest, NoOriginMasterFailsTheRevList) {
  const std::string repo =
      makeWithoutOriginMaster(makeOrigin(tmp / "empty.git", 0), tmp / "unfetched");
  const GitReport report = probe(repo);
  // The fetch itself succeeds; the failure first shows in the rev-list, which cannot resolve
  // origin/master and exits with 128.
  EXPECT_EQ(report.FetchError, "");
  EXPECT_EQ(report.RevListError,
            "[ERROR] Could not execute [git rev-list --left-right master...origin/master]: exit "
            "status 128\n");
  EXPECT_EQ(report.RevListAhead + report.RevListBehind + report.RevListOutput, "");
  EXPECT_EQ(report.Progress(), "[!     ] " + repo);
}

TEST_F(GitProbeTest, NoRemoteLeavesTheRemoteFieldsEmpty) {
  GitReport report;
  report.RepoPath = makeRepository(tmp / "alone");
  report.GitRemote();
  // git remote -v succeeds without output here. The repository's path takes the place of the
  // remote only after a failure.
  EXPECT_EQ(report.RemoteOutput, "");
  EXPECT_EQ(report.RemoteError, "");
}

TEST_F(GitProbeTest, FailingCommandsInANonRepository) {
  GitReport report;
  report.RepoPath = makeDirectory(tmp / "not-a-repository");
  writeFile(tmp / ".git", "not a gitdir\n");  // stops git's search for a repository above
  report.GitRemote();
  report.GitStatus();
  EXPECT_EQ(report.RemoteError.rfind("[ERROR] Could not execute [git remote -v]: exit status ", 0),
            0u)
      << report.RemoteError;
  EXPECT_EQ(report.RemoteOutput, report.RepoPath);
  EXPECT_NE(report.StatusError, "");
  EXPECT_EQ(report.StatusOutput, "");
}

// Restores the fetch command text, which only the configuration step changes in a run.
class FetchCommandText {
 public:
  // saved is filled by the initialiser list before the body overwrites the global; the destructor
  // puts it back even when a failed ASSERT leaves the test early.
  explicit FetchCommandText(std::string text) : saved(gitFetchCommand) { gitFetchCommand = text; }
  ~FetchCommandText() { gitFetchCommand = saved; }

 private:
  std::string saved;
};

TEST_F(GitProbeTest, DryRunFetchIsReadAlike) {
  const std::string repo = cloneOrigin(origin, tmp / "dry");
  const std::string before = revParse(repo, "origin/master");
  pushToOrigin(origin, 1);
  GitReport report;
  report.RepoPath = repo;
  {
    const FetchCommandText dryRun("git fetch --dry-run");
    report.GitFetch();
  }
  EXPECT_EQ(report.FetchError, "");
  EXPECT_NE(report.FetchOutput.find(".."), std::string::npos) << report.FetchOutput;
  // A dry run prints the range of the pending update yet leaves the local origin/master alone, so
  // the output looks the same but the repository does not change.
  EXPECT_EQ(revParse(repo, "origin/master"), before);
}

// Builds the result of a command that never ran. Without a second argument it stands for success;
// with one, the text becomes the error's message beside whatever output was given, since a command
// can print and still fail.
Executed ran(std::string output, std::optional<std::string> error = std::nullopt) {
  Executed result{std::move(output), std::nullopt};
  if (error)
    result.error = Error{*error, {}};
  return result;
}

const std::string notFound = "exec: \"git\": executable file not found in $PATH";

// The search for "true" is case-sensitive and looks anywhere in the output: "untrue" skips and
// "TRUE" does not. The error is judged apart from that. "exit status 1" passes silently, as an
// unset key gives it, while 3 and 128 are reported, so a prefix match would not do: "exit status
// 128" starts with the same text. Output with "true" skips even when an error is reported beside
// it.
TEST(ReadSkipStatus, TrueAnywhereMeansSkip) {
  struct Case {
    Executed result;
    bool want;
    std::string skipError;
  };
  const std::string prefix = "[ERROR] Could not execute [git config --get review.skip]: ";
  const Case cases[] = {
      {ran("true\n"), true, ""},
      {ran("", "exit status 1"), false, ""},
      {ran("untrue\n"), true, ""},
      {ran("TRUE\n"), false, ""},
      {ran("false\n"), false, ""},
      {ran("true\n", "exit status 3"), true, prefix + "exit status 3\n"},
      {ran("", "exit status 128"), false, prefix + "exit status 128\n"},
      {ran("", notFound), false, prefix + notFound + "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.result.output + (c.result.error ? c.result.error->message : ""));
    GitReport report;
    EXPECT_EQ(report.readSkipStatus(gitSkipCommand, c.result), c.want);
    // SkipOutput stays empty for an answer such as "false", which keeps the S out of Progress.
    EXPECT_EQ(report.SkipOutput, c.want ? c.result.output : "");
    EXPECT_EQ(report.SkipError, c.skipError);
  }
}

// The output is split at white space as a whole, not line by line, so the URL of the first remote
// is taken and later remotes are ignored. "lonely" has no second word and gives an empty field
// without an error. A no-break space, the bytes c2 a0, separates words too, so the fourth case
// yields "url". After an error the output is not used and RepoPath takes its place.
TEST(ReadRemote, TakesTheSecondWordOfTheWholeOutput) {
  struct Case {
    Executed result;
    std::string output, error;
  };
  const Case cases[] = {
      {ran("origin\t/srv/a.git (fetch)\norigin\t/srv/a.git (push)\nup\t/srv/b (fetch)\n"),
       "/srv/a.git", ""},
      {ran(""), "", ""},
      {ran("lonely\n"), "", ""},
      {ran("\n  origin\xc2\xa0url\n"), "url", ""},
      {ran("origin /srv/a.git (fetch)\n", "exit status 128"), "/repo",
       "[ERROR] Could not execute [git remote -v]: exit status 128\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.result.output);
    GitReport report;
    report.RepoPath = "/repo";
    report.readRemote(gitRemoteCommand, c.result);
    EXPECT_EQ(report.RemoteOutput, c.output);
    EXPECT_EQ(report.RemoteError, c.error);
  }
}

// White space, the no-break space included, decides only whether there is output at all. What is
// kept is not trimmed, since the leading blank in " M a.txt" is a status column. After an error
// the output is dropped.
TEST(ReadStatus, KeepsOutputWithMoreThanWhiteSpace) {
  struct Case {
    Executed result;
    std::string output, error;
  };
  const Case cases[] = {
      {ran(" M a.txt\n"), " M a.txt\n", ""},
      {ran(" \n\t\xc2\xa0\n"), "", ""},
      {ran("?? a.txt\n", "exit status 128"), "",
       "[ERROR] Could not execute [git status --porcelain -uall]: exit status 128\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.result.output);
    GitReport report;
    report.readStatus(gitStatusCommand, c.result);
    EXPECT_EQ(report.StatusOutput, c.output);
    EXPECT_EQ(report.StatusError, c.error);
  }
}

// Output is kept whole if it has ".." in it or a line that starts with " * [", the row of a
// created reference. In the case of "remote: * [new branch]" each line comes close and misses: two
// have text before the star and the third has no space after it. An error is recorded on its own
// and does not drop the output, because a fetch can update some references before it fails.
TEST(ReadFetch, MarkerOrCreatedReferenceCountsEvenAfterAFailure) {
  struct Case {
    std::string command;
    Executed result;
    std::string output, error;
  };
  const std::string updated = "From /srv/a\n   1abb190..a2b35a9  master -> origin/master\n";
  const std::string newTag = "From /srv/a\n * [new tag]         v1         -> v1\n";
  const std::string newBranch = " * [new branch]      feature    -> origin/feature\n";
  const Case cases[] = {
      {"git fetch", ran(updated), updated, ""},
      {"git fetch", ran(newTag), newTag, ""},
      {"git fetch", ran(newBranch), newBranch, ""},
      // The flag column, not the translated summary, tells a created reference.
      {"git fetch", ran(" * [neuer Zweig]    topic      -> origin/topic\n"),
       " * [neuer Zweig]    topic      -> origin/topic\n", ""},
      {"git fetch --dry-run", ran(newTag), newTag, ""},
      {"git fetch", ran(newTag, "exit status 1"), newTag,
       "[ERROR] Could not execute [git fetch]: exit status 1\n"},
      // Up to date, pruned, a forced tag update and a remote's own text create nothing.
      {"git fetch", ran("From /srv/a\n = [up to date]      master     -> origin/master\n"), "", ""},
      {"git fetch", ran("From /srv/a\n - [deleted]         (none)     -> origin/old\n"), "", ""},
      {"git fetch", ran("From /srv/a\n t [tag update]      v1         -> v1\n"), "", ""},
      {"git fetch", ran("remote: * [new branch]\nerror: * x\n *[new]\n"), "", ""},
      {"git fetch", ran("error: x..y\n", "exit status 1"), "error: x..y\n",
       "[ERROR] Could not execute [git fetch]: exit status 1\n"},
      {"git fetch --dry-run", ran("", "exit status 128"), "",
       "[ERROR] Could not execute [git fetch --dry-run]: exit status 128\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command + ": " + c.result.output);
    GitReport report;
    report.readFetch(c.command, c.result);
    EXPECT_EQ(report.FetchOutput, c.output);
    EXPECT_EQ(report.FetchError, c.error);
  }
}

// The first character of a line decides: > counts as behind and is listed, < counts as ahead, and
// other lines are passed over, even " >aaa" with its leading blank. In the first case two > and
// one < give "2 commits behind" and "1 commits ahead". A zero count leaves its sentence empty. A
// last line without a newline gains one, and a carriage return stays in place. Lines printed
// before a kill still count beside the error.
TEST(ReadRevList, CountsLinesBySign) {
  struct Case {
    Executed result;
    std::string output, ahead, behind, error;
  };
  const std::string ahead1 = "The master branch is 1 commits ahead of origin/master.\n";
  const std::string behind1 = "The master branch is 1 commits behind origin/master.\n";
  const std::string behind2 = "The master branch is 2 commits behind origin/master.\n";
  const std::string failed =
      "[ERROR] Could not execute [git rev-list --left-right master...origin/master]: ";
  const Case cases[] = {
      {ran(">aaa\n<bbb\n>ccc\n"), "  >aaa\n  >ccc\n", ahead1, behind2, ""},
      {ran(" >aaa\n <bbb\n\n"), "", "", "", ""},
      {ran(">aaa\r\n"), "  >aaa\r\n", "", behind1, ""},
      {ran(">aaa"), "  >aaa\n", "", behind1, ""},
      {ran(""), "", "", "", ""},
      {ran("fatal: bad revision\n", "exit status 128"), "", "", "", failed + "exit status 128\n"},
      {ran("<bbb\n>aaa\n", "signal: killed"), "  >aaa\n", ahead1, behind1,
       failed + "signal: killed\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.result.output);
    GitReport report;
    report.readRevList(gitRevListCommand, c.result);
    EXPECT_EQ(report.RevListOutput, c.output);
    EXPECT_EQ(report.RevListAhead, c.ahead);
    EXPECT_EQ(report.RevListBehind, c.behind);
    EXPECT_EQ(report.RevListError, c.error);
  }
}

// The positions are !, M, A, B, F and S in this order, each set independently of the others. The !
// comes from the status, fetch, remote or rev-list error, but not from SkipError; RemoteOutput and
// RevListOutput set no letter either.
TEST(Progress, OneLetterPerPosition) {
  using Field = std::string GitReport::*;
  struct Case {
    std::vector<Field> set;
    std::string want;
  };
  const Case cases[] = {
      {{}, "[      ] /r"},
      {{&GitReport::StatusError}, "[!     ] /r"},
      {{&GitReport::FetchError}, "[!     ] /r"},
      {{&GitReport::RemoteError}, "[!     ] /r"},
      {{&GitReport::RevListError}, "[!     ] /r"},
      {{&GitReport::StatusOutput}, "[ M    ] /r"},
      {{&GitReport::RevListAhead}, "[  A   ] /r"},
      {{&GitReport::RevListBehind}, "[   B  ] /r"},
      {{&GitReport::FetchOutput}, "[    F ] /r"},
      {{&GitReport::SkipOutput}, "[     S] /r"},
      {{&GitReport::SkipError, &GitReport::RemoteOutput, &GitReport::RevListOutput}, "[      ] /r"},
      {{&GitReport::FetchError, &GitReport::FetchOutput}, "[!   F ] /r"},
      {{&GitReport::StatusOutput, &GitReport::RevListBehind, &GitReport::FetchOutput},
       "[ M BF ] /r"},
      {{&GitReport::RemoteError, &GitReport::StatusOutput, &GitReport::RevListAhead,
        &GitReport::RevListBehind, &GitReport::FetchOutput, &GitReport::SkipOutput},
       "[!MABFS] /r"},
      {{&GitReport::RepoPath}, "[      ] "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    GitReport report;
    report.RepoPath = "/r";
    // RepoPath starts as "/r", so naming it in a row empties it; the other named fields get "x",
    // as one character is enough to turn a letter on.
    for (const Field field : c.set)
      report.*field = field == &GitReport::RepoPath ? "" : "x";
    EXPECT_EQ(report.Progress(), c.want);
  }
}

TEST(Progress, PathIsPrintedAsItIs) {
  GitReport report;
  report.RepoPath = "/src/100%s d\xc3\xa9j\xc3\xa0";
  EXPECT_EQ(report.Progress(), "[      ] /src/100%s d\xc3\xa9j\xc3\xa0");
}

}  // namespace
}  // namespace sightcheck

namespace sightcheck {
namespace {

bool hasAssignment(const std::vector<std::string>& environment, const std::string& assignment) {
  return std::find(environment.begin(), environment.end(), assignment) != environment.end();
}

// The "=" belongs to the comparison: without it, SSH_ASKPASS would also match the entry
// SSH_ASKPASS_REQUIRE=never, which the environment does contain. An entry shorter than the name
// simply compares unequal.
bool namesVariable(const std::vector<std::string>& environment, const std::string& name) {
  return std::any_of(environment.begin(), environment.end(), [&](const std::string& entry) {
    return entry.compare(0, name.size() + 1, name + "=") == 0;
  });
}

// What a git command of the probes gets, variable by variable: "" means the variable is gone.
TEST(GitEnvironment, KeepsTheUsersAndDropsWhatMisleadsTheProbes) {
  struct Case {
    std::string given;  // "NAME=value"
    bool kept;
  };
  // For traces the value decides as well as the name. GIT_TRACE set to 1, TRUE, 7 or a relative
  // name such as trace.log goes, while 0, False or an absolute path stays. A socket is kept for
  // GIT_TRACE2 but dropped for GIT_TRACE. Names are matched in full: GIT_TRACEX=1 and
  // GIT_TRACE_CURL_NO_DATA=1 stay although they begin like a dropped variable.
  const Case cases[] = {
      // Pointing git at one repository, or at a part of one.
      {"GIT_DIR=/home/dev/.dotfiles", false},
      {"GIT_WORK_TREE=/home/dev", false},
      {"GIT_INDEX_FILE=/tmp/index", false},
      {"GIT_OBJECT_DIRECTORY=/tmp/objects", false},
      {"GIT_ALTERNATE_OBJECT_DIRECTORIES=/tmp/a:/tmp/b", false},
      {"GIT_COMMON_DIR=/home/dev/src/main/.git", false},
      {"GIT_CONFIG=/tmp/config", false},
      {"GIT_IMPLICIT_WORK_TREE=0", false},
      {"GIT_GRAFT_FILE=/tmp/grafts", false},
      {"GIT_NO_REPLACE_OBJECTS=1", false},
      {"GIT_REPLACE_REF_BASE=refs/other/", false},
      {"GIT_PREFIX=sub/", false},
      {"GIT_INTERNAL_SUPER_PREFIX=sub/", false},
      {"GIT_SHALLOW_FILE=/tmp/shallow", false},
      {"GIT_NAMESPACE=team", false},
      // Diagnostics on standard error, or nowhere git can write them.
      {"GIT_TRACE=1", false},
      {"GIT_TRACE=2", false},
      {"GIT_TRACE=TRUE", false},
      {"GIT_TRACE=7", false},
      {"GIT_TRACE=trace.log", false},
      {"GIT_TRACE=af_unix:/tmp/socket", false},
      {"GIT_TRACE_PACKET=1", false},
      {"GIT_TRACE_PACKFILE=true", false},
      {"GIT_TRACE_SETUP=1", false},
      {"GIT_TRACE_PERFORMANCE=2", false},
      {"GIT_TRACE_PACK_ACCESS=1", false},
      {"GIT_TRACE_REFS=1", false},
      {"GIT_TRACE_SHALLOW=1", false},
      {"GIT_TRACE_FSMONITOR=1", false},
      {"GIT_TRACE_CURL=1", false},
      {"GIT_CURL_VERBOSE=1", false},
      {"GIT_TRACE2=1", false},
      {"GIT_TRACE2_EVENT=true", false},
      {"GIT_TRACE2_PERF=2", false},
      {"GIT_TRACE2_DST_DEBUG=1", false},
      // Traces into files, traces that are off, and what only shapes a trace.
      {"GIT_TRACE=/home/dev/trace.log", true},
      {"GIT_TRACE_PACKET=/tmp/packets", true},
      {"GIT_TRACE2_EVENT=/tmp/trace2/", true},
      {"GIT_TRACE2=af_unix:dgram:/tmp/socket", true},
      {"GIT_TRACE=0", true},
      {"GIT_TRACE=False", true},
      {"GIT_TRACE=", true},
      {"GIT_TRACE_CURL_NO_DATA=1", true},
      {"GIT_TRACE_REDACT=0", true},
      {"GIT_TRACE2_BRIEF=1", true},
      // The user's own: credentials, transports, proxies, configuration and the rest.
      {"GIT_SSH_COMMAND=ssh -o ConnectTimeout=10", true},
      {"GIT_SSH=/usr/bin/ssh", true},
      {"SSH_AUTH_SOCK=/run/user/1000/ssh-agent", true},
      {"https_proxy=http://proxy:3128", true},
      {"GIT_CONFIG_GLOBAL=/home/dev/.config/git/work", true},
      {"GIT_CONFIG_NOSYSTEM=1", true},
      {"GIT_CONFIG_COUNT=1", true},
      {"GIT_CONFIG_KEY_0=http.lowSpeedLimit", true},
      {"GIT_CEILING_DIRECTORIES=/home", true},
      {"DISPLAY=:0", true},
      {"HOME=/home/dev", true},
      {"LANG=de_DE.UTF-8", true},
      {"GIT_TRACEX=1", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.given);
    const std::vector<std::string> got = gitEnvironment({"PATH=/usr/bin:/bin", c.given});
    EXPECT_EQ(hasAssignment(got, c.given), c.kept);
    EXPECT_TRUE(hasAssignment(got, "PATH=/usr/bin:/bin"));
  }
}

// Prompts, dialogs and optional locks are off whatever the user had, and the settings that keep
// the output's form and the repository untouched come after the user's own, so they win.
TEST(GitEnvironment, SetsWhatKeepsGitFromWaitingAndFromTheUsersWay) {
  // Each forced variable comes in with a conflicting value, so an environment that merely added
  // the missing ones would fail.
  const std::vector<std::string> got =
      gitEnvironment({"GIT_TERMINAL_PROMPT=1", "GIT_ASKPASS=/usr/bin/ksshaskpass",
                      "SSH_ASKPASS=/usr/bin/ssh-askpass", "SSH_ASKPASS_REQUIRE=force",
                      "GIT_OPTIONAL_LOCKS=1", "GIT_CONFIG_PARAMETERS='fetch.output=compact'"});
  for (const char* forced : {"GIT_TERMINAL_PROMPT=0", "GIT_ASKPASS=", "SSH_ASKPASS_REQUIRE=never",
                             "GIT_OPTIONAL_LOCKS=0"}) {
    SCOPED_TRACE(forced);
    EXPECT_TRUE(hasAssignment(got, forced));
  }
  EXPECT_FALSE(namesVariable(got, "SSH_ASKPASS"));
  size_t parameters = 0;
  std::string configuration;
  for (const std::string& entry : got) {
    // 22 is the length of "GIT_CONFIG_PARAMETERS=" with its equals sign, so substr(22) is the bare
    // value.
    if (entry.compare(0, 22, "GIT_CONFIG_PARAMETERS=") == 0) {
      ++parameters;
      configuration = entry.substr(22);
    }
  }
  ASSERT_EQ(parameters, 1u);
  // The user's setting keeps the first place. Git reads the list in order and the last value of a
  // key wins, so fetch.output=full further on overrides compact.
  EXPECT_EQ(configuration.find("'fetch.output=compact' "), 0u) << configuration;
  for (const char* setting :
       {"'fetch.output=full'", "'core.abbrev=auto'", "'advice.fetchShowForcedUpdates=false'",
        "'gc.auto=0'", "'maintenance.auto=false'", "'fetch.writeCommitGraph=false'",
        "'credential.interactive=false'"}) {
    SCOPED_TRACE(setting);
    EXPECT_NE(configuration.find(setting), std::string::npos) << configuration;
  }
  // Every variable stands once, so no earlier copy can win.
  EXPECT_EQ(std::count_if(got.begin(), got.end(),
                          [](const std::string& e) { return e.rfind("GIT_ASKPASS=", 0) == 0; }),
            1);
}

}  // namespace
}  // namespace sightcheck
