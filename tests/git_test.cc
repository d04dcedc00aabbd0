#include "git.h"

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
  EXPECT_FALSE(report.GitSkipStatus());
  EXPECT_EQ(report.SkipError + report.SkipOutput, "");
}

TEST_F(GitProbeTest, NoOriginMasterFailsTheRevList) {
  const std::string repo =
      makeWithoutOriginMaster(makeOrigin(tmp / "empty.git", 0), tmp / "unfetched");
  const GitReport report = probe(repo);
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
  EXPECT_EQ(revParse(repo, "origin/master"), before);
}

Executed ran(std::string output, std::optional<std::string> error = std::nullopt) {
  Executed result{std::move(output), std::nullopt};
  if (error)
    result.error = Error{*error, {}};
  return result;
}

const std::string notFound = "exec: \"git\": executable file not found in $PATH";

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
    EXPECT_EQ(report.SkipOutput, c.want ? c.result.output : "");
    EXPECT_EQ(report.SkipError, c.skipError);
  }
}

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
