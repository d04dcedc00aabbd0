#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config.h"
#include "testing.h"
#include "tool_child.h"

namespace sightcheck {
namespace {

class MainTest : public ::testing::Test {
 protected:
  // Runs the built tool with standard output and error in files; closeStandard closes 0 and 1.
  ToolRun run(const std::vector<std::string>& args, bool closeStandard = false) {
    ToolOptions options;
    options.args = args;
    options.in = closeStandard ? Stream::closed : Stream::null;
    options.out = closeStandard ? Stream::closed : Stream::file;
    return runTool(options);
  }
};

TEST_F(MainTest, HelpAndErrorsEndWithStatusTwo) {
  struct Case {
    std::vector<std::string> args;
    std::string firstLine;  // empty: the help text alone
  };
  const Case cases[] = {
      {{"-h"}, ""},
      {{"-help"}, ""},
      {{"--help"}, ""},
      {{"-help=yes"}, ""},
      {{"-x"}, "flag provided but not defined: -x"},
      {{"-fetch=no"}, R"(invalid boolean value "no" for -fetch: parse error)"},
      {{"-fetch="}, R"(invalid boolean value "" for -fetch: parse error)"},
      {{"-gui"}, "flag needs an argument: -gui"},
      {{"---gui"}, "bad flag syntax: ---gui"},
      {{"-fetch=false", "-=x"}, "bad flag syntax: -=x"},
  };
  const std::string help = helpText();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back());
    const ToolRun got = run(c.args);
    ASSERT_TRUE(WIFEXITED(got.status));
    EXPECT_EQ(WEXITSTATUS(got.status), 2);
    EXPECT_EQ(got.err, c.firstLine.empty() ? help : c.firstLine + "\n" + help);
    EXPECT_EQ(got.out, "");
  }
}

// Closed standard input and output neither crash the tool nor divert the help text.
TEST_F(MainTest, HelpWithClosedStandardDescriptors) {
  const ToolRun got = run({"-h"}, true);
  ASSERT_TRUE(WIFEXITED(got.status));
  EXPECT_EQ(WEXITSTATUS(got.status), 2);
  EXPECT_EQ(got.err, helpText());
}

size_t countOf(const std::vector<std::string>& messages, const std::string& message) {
  return static_cast<size_t>(std::count(messages.begin(), messages.end(), message));
}

// A run over real repositories with the client /bin/true, no input and the journal given.
ToolOptions runOver(std::vector<std::string> args, const std::string& journal) {
  ToolOptions options;
  options.args = {"-gui", "/bin/true"};
  options.args.insert(options.args.end(), args.begin(), args.end());
  options.setEnv = {"BRAMBLE_REVIEW_LOG=" + journal};
  options.unsetEnv = {"CDPATH"};
  options.in = Stream::null;
  return options;
}

TEST(WholeRun, NewBranchAndTagAloneAreReviewedAndJournaled) {
  TempDir tmp;
  const std::string origin = makeOrigin(tmp / "bramblecote.git");
  const std::string repo = cloneOrigin(origin, tmp / "repo");
  pushBranchAndTag(origin, tmp / "pusher");
  const std::string journal = writeFile(tmp / "journal", "# journal\n");

  ToolChild tool(runOver({repo}, journal));
  const int status = tool.wait();
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  const std::vector<std::string> messages = logMessages(tool.err());
  for (const std::string& message : std::vector<std::string>{
           "[    F ] " + repo, "Repositories with new content since the last review: 1",
           "Repositories to be included in the final report: 1", "Opening /bin/true at " + repo}) {
    EXPECT_EQ(countOf(messages, message), 1u) << message << "\n" << tool.err();
  }
  const std::string written = readFile(journal);
  EXPECT_EQ(written.rfind("# journal\n\n\n## ", 0), 0u) << written;
  EXPECT_NE(written.find(" * [new branch]      feature    -> origin/feature\n"), std::string::npos)
      << written;
  EXPECT_NE(written.find(" * [new tag]         v1         -> v1\n"), std::string::npos) << written;
}

// A repository that the run's list names twice, by a repeated spelling or through a link to its
// root, is probed once: each git command runs once, in the first entry's directory, each entry
// gets its progress line under its own path, and the entry holds the update once.
TEST(WholeRun, ARepositoryListedTwiceIsProbedOnce) {
  enum class Listing { roots, arguments, link };
  struct Case {
    std::string name;
    Listing listing;
  };
  for (const Case& c : {Case{"roots", Listing::roots}, Case{"arguments", Listing::arguments},
                        Case{"a link to the root", Listing::link}}) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const std::string origin = makeOrigin(tmp / "bramblecote.git");
    const std::string root = makeDirectory(tmp / "root");
    const std::string repo = cloneOrigin(origin, root + "/a");
    const std::string link = tmp / "link";
    ASSERT_EQ(symlink(root.c_str(), link.c_str()), 0);
    pushToOrigin(origin, 1);
    const std::string journal = writeFile(tmp / "journal", "");
    // Real git behind a wrapper that records where and what it was asked to do.
    const std::string record = tmp / "record";
    const std::string bin = makeDirectory(tmp / "bin");
    writeScript(bin, "git", "echo \"$PWD $1\" >> '" + record + "'\nexec /usr/bin/git \"$@\"\n");
    ToolOptions options = runOver({}, journal);
    std::string second = repo;
    switch (c.listing) {
      case Listing::roots:
        options.setEnv.push_back("CDPATH=" + root + ":" + root + "/");
        break;
      case Listing::arguments:
        options.args.insert(options.args.end(), {repo, root + "/./a"});
        break;
      case Listing::link:
        options.setEnv.push_back("CDPATH=" + root + ":" + link);
        second = link + "/a";
        break;
    }
    options.setEnv.push_back("PATH=" + bin + ":/usr/bin:/bin");

    ToolChild tool(options);
    const int status = tool.wait();
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    const std::vector<std::string> messages = logMessages(tool.err());
    EXPECT_EQ(countOf(messages, "Analyzing 2 git repositories..."), 1u) << tool.err();
    EXPECT_EQ(countOf(messages, "[   BF ] " + repo), second == repo ? 2u : 1u) << tool.err();
    EXPECT_EQ(countOf(messages, "[   BF ] " + second), second == repo ? 2u : 1u) << tool.err();
    EXPECT_EQ(countOf(messages, "Repositories behind origin master: 1"), 1u) << tool.err();
    EXPECT_EQ(countOf(messages, "Repositories with new content since the last review: 1"), 1u);
    EXPECT_EQ(countOf(messages, "Repositories to be reviewed: 1"), 1u) << tool.err();
    EXPECT_EQ(tool.err().find("[ERROR]"), std::string::npos) << tool.err();
    EXPECT_EQ(readFile(record), repo + " config\n" + repo + " remote\n" + repo + " status\n" +
                                    repo + " fetch\n" + repo + " rev-list\n");
    // One probe, so one fetch output in the entry, however many entries name the repository.
    const std::string written = readFile(journal);
    const size_t update = written.find("master     -> origin/master\n");
    EXPECT_NE(update, std::string::npos) << written;
    EXPECT_EQ(written.find("master     -> origin/master\n", update + 1), std::string::npos)
        << written;
  }
}

// A main working copy with three linked worktrees beside it, all under one root: they share one
// set of references, so their fetches take turns. Each copy is probed and none fails on a ref
// lock; the first fetch brings the news, once, and the entry holds it once.
TEST(WholeRun, WorktreesBesideTheirMainCopyFetchInTurn) {
  TempDir tmp;
  const std::string origin = makeOrigin(tmp / "bramblecote.git");
  const std::string root = makeDirectory(tmp / "root");
  const std::string main = cloneOrigin(origin, root + "/proj");
  std::vector<std::string> copies = {main};
  for (const std::string name : {"proj-topic", "proj-fix", "proj-spike"}) {
    git(main, {"worktree", "add", "-q", "-b", name, "../" + name});
    copies.push_back(root + "/" + name);
  }
  const std::string tip = pushToOrigin(origin, 2);
  const std::string journal = writeFile(tmp / "journal", "");
  ToolOptions options = runOver({}, journal);
  options.setEnv.push_back("CDPATH=" + root);
  const ToolRun run = runTool(options);
  ASSERT_EQ(run.exitCode(), 0) << run.err;
  const std::vector<std::string> messages = logMessages(run.err);
  EXPECT_EQ(countOf(messages, "Analyzing 4 git repositories..."), 1u) << run.err;
  EXPECT_EQ(run.err.find("[ERROR]"), std::string::npos) << run.err;
  size_t fetched = 0;
  for (const std::string& copy : copies) {
    SCOPED_TRACE(copy);
    const size_t behind = countOf(messages, "[   B  ] " + copy);
    const size_t behindAndFetched = countOf(messages, "[   BF ] " + copy);
    EXPECT_EQ(behind + behindAndFetched, 1u) << run.err;
    fetched += behindAndFetched;
  }
  EXPECT_EQ(fetched, 1u) << run.err;
  EXPECT_EQ(countOf(messages, "Repositories with new content since the last review: 1"), 1u);
  const std::string written = readFile(journal);
  const size_t update = written.find("master     -> origin/master\n");
  ASSERT_NE(update, std::string::npos) << written;
  EXPECT_EQ(written.find("master     -> origin/master\n", update + 1), std::string::npos)
      << written;
  EXPECT_EQ(written.find("  >" + tip + "\n"), written.rfind("  >" + tip + "\n")) << written;
}

}  // namespace
}  // namespace sightcheck
