#include "git.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing.h"

namespace sightcheck {
namespace {

class GitProbeTest : public ::testing::Test {
 protected:
  // Every probe in the worker's order, as a report of path ends up.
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

}  // namespace
}  // namespace sightcheck
