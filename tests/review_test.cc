/*
 * Drives a SightChecker one stage at a time and checks what each stage leaves behind. Reports go
 * through classify into seven text maps, GitAnalyzeAll does the same from directories on disk, and
 * ReviewAll and PrintCodeReviewLogEntry start from maps that the tests fill by hand. Results are
 * read from the captured log, the maps, the record of a fake git client, the journal file and the
 * offset of standard input. Config, input and log capture have to be in place before the stage is
 * called, as the checker holds a pointer to the config and the stages prompt and log as they run.
 */
#include "review.h"

#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <map>

#include <gtest/gtest.h>

#include "fd.h"
#include "io.h"
#include "process.h"
#include "review_fixtures.h"
#include "testing.h"
#include "text.h"

namespace sightcheck {
namespace {

using Lines = std::vector<std::string>;

// Every entry of the seven maps as "map path=text", in byte order.
Lines mapEntries(const SightChecker& checker) {
  // The order of this array is the order of the result, so expected lists name erred first and
  // skipped last; byte order applies to the paths within one map.
  const std::pair<const char*, const TextMap*> maps[] = {
      {"erred", &checker.erred},    {"messy", &checker.messy},     {"ahead", &checker.ahead},
      {"behind", &checker.behind},  {"fetched", &checker.fetched}, {"journal", &checker.journal},
      {"skipped", &checker.skipped}};
  Lines entries;
  for (const auto& [name, m] : maps) {
    for (const std::string& key : mapKeys(*m))
      entries.push_back(std::string(name) + " " + key + "=" + m->at(key));
  }
  return entries;
}

// Fields other than the path keep their defaults, so a case shows the effect of just the fields it
// sets.
GitReport report(const std::string& path) {
  GitReport r;
  r.RepoPath = path;
  return r;
}

TEST(Classify, EachStepFillsItsMap) {
  struct Case {
    std::string name;
    std::vector<GitReport> reports;
    Lines entries;
    // Cases that leave out the last two members expect an empty log and run with fetching on.
    Lines log = {};
    bool fetch = true;
  };
  // The texts of the three errors are joined under one key in the order status, fetch, rev-list:
  // "S\nF\nR\n". The fetch output still counts although FetchError is set too.
  GitReport threeErrors = report("/r");
  threeErrors.StatusError = "S\n";
  threeErrors.FetchError = "F\n";
  threeErrors.RevListError = "R\n";
  threeErrors.FetchOutput = "a..b\n";
  GitReport fields = report("/r");
  fields.StatusOutput = "?? x\n";
  fields.RevListAhead = "ahead\n";
  fields.RevListBehind = "behind\n";
  fields.SkipOutput = "true\n";
  // The fetched text is FetchOutput followed by RevListOutput, here "a..b\n  >h\n". This remote
  // lacks the word "bramblecote", so there is no journal entry; the next three reports vary only
  // what that search sees.
  GitReport fetchedOther = report("/r");
  fetchedOther.FetchOutput = "a..b\n";
  fetchedOther.RevListOutput = "  >h\n";
  fetchedOther.RemoteOutput = "/git/other.git";
  GitReport fetchedOurs = fetchedOther;
  fetchedOurs.RemoteOutput = "git@host:bramblecote/r.git";
  GitReport capitals = fetchedOther;
  capitals.RemoteOutput = "git@host:Bramblecote/r.git";
  // The path stands in RemoteOutput when the remote probe fails, and the word in the path is then
  // enough for a journal entry.
  GitReport remoteFailed = fetchedOther;
  remoteFailed.RepoPath = "/src/bramblecote/r";
  remoteFailed.RemoteError = "[ERROR] remote\n";
  remoteFailed.RemoteOutput = remoteFailed.RepoPath;
  // The rev-list text and a matching remote are both there, yet without FetchOutput neither
  // fetched nor journal gets an entry.
  GitReport notFetched = report("/r");
  notFetched.RevListOutput = "  >h\n";
  notFetched.RemoteOutput = "bramblecote";
  GitReport quietFailures = report("/r");
  quietFailures.SkipError = "[ERROR] skip\n";
  quietFailures.RemoteError = "[ERROR] remote\n";
  // Two reports of one path that are not marked as repeated: their texts are appended under the
  // single key, giving messy "one\ntwo\n" and erred "E\nE\n".
  GitReport firstTwin = report("/r");
  firstTwin.StatusOutput = "one\n";
  firstTwin.StatusError = "E\n";
  GitReport secondTwin = firstTwin;
  secondTwin.StatusOutput = "two\n";
  GitReport repeated = fetchedOurs;
  repeated.StatusError = "E\n";
  // With repeatedEntry set, the copy's error is logged a second time, but no map text is doubled.
  GitReport repeatedCopy = repeated;
  repeatedCopy.repeatedEntry = true;

  const Case cases[] = {
      {"nothing found", {report("/r")}, {}},
      {"three errors in order, each logged with an empty line after it",
       {threeErrors},
       {"erred /r=S\nF\nR\n", "fetched /r=a..b\n"},
       {"/r S", "", "/r F", "", "/r R", ""}},
      {"one field per map",
       {fields},
       {"messy /r=?? x\n", "ahead /r=ahead\n", "behind /r=behind\n", "skipped /r=true\n"}},
      {"fetched from another remote", {fetchedOther}, {"fetched /r=a..b\n  >h\n"}},
      {"fetched from our remote",
       {fetchedOurs},
       {"fetched /r=a..b\n  >h\n", "journal /r=a..b\n  >h\n"}},
      {"the word is case-sensitive", {capitals}, {"fetched /r=a..b\n  >h\n"}},
      {"a failed remote probe searches the path",
       {remoteFailed},
       {"fetched /src/bramblecote/r=a..b\n  >h\n", "journal /src/bramblecote/r=a..b\n  >h\n"}},
      {"no fetch output, no fetched entry", {notFetched}, {}},
      {"remote and skip failures are not errors", {quietFailures}, {}},
      {"without fetching nothing is fetched",
       {fetchedOurs, fields},
       {"messy /r=?? x\n", "ahead /r=ahead\n", "behind /r=behind\n", "skipped /r=true\n"},
       {},
       false},
      {"one key for twin reports, texts in report order",
       {firstTwin, secondTwin},
       {"erred /r=E\nE\n", "messy /r=one\ntwo\n"},
       {"/r E", "", "/r E", ""}},
      {"a copy for a repeated entry logs its errors and adds nothing",
       {repeated, repeatedCopy},
       {"erred /r=E\n", "fetched /r=a..b\n  >h\n", "journal /r=a..b\n  >h\n"},
       {"/r E", "", "/r E", ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Config config;
    config.GitFetch = c.fetch;
    SightChecker checker{};
    checker.config = &config;
    // classify takes the reports over by unique_ptr, while the cases are const, so each report is
    // copied first.
    std::vector<std::unique_ptr<GitReport>> reports;
    for (const GitReport& r : c.reports)
      reports.push_back(std::make_unique<GitReport>(r));
    LogCapture log;
    checker.classify(std::move(reports));
    EXPECT_EQ(mapEntries(checker), c.entries);
    EXPECT_EQ(log.messages(), c.log);
  }
}

// A default Config names no repository paths; the count line and the legend come out even so.
TEST(GitAnalyzeAll, NoRepositoriesGiveTheOpeningLinesOnly) {
  Config config;
  SightChecker checker = NewSightChecker(config);
  LogCapture log;
  checker.GitAnalyzeAll();
  EXPECT_EQ(log.messages(),
            (Lines{"Analyzing 0 git repositories...",
                   "Legend: [!] = error; [M] = messy; [A] = ahead; [B] = behind; [F] = fetched; "
                   "[S] = skipped;"}));
  EXPECT_EQ(mapEntries(checker), Lines{});
}

TEST(GitAnalyzeAll, ErrorLinesFollowEveryProgressLineInPathOrder) {
  TempDir dir;
  // A .git entry makes them repositories to discovery; git stops at the broken link, never
  // looking further up for another repository.
  for (const char* name : {"a", "b"})
    writeFile(makeDirectory(dir / name) + "/.git", "gitdir: missing\n");
  Config config;
  // Given out of order and with a path that is no repository: repoPaths drops that one and keeps
  // the given order, whereas the error lines and map keys below come sorted by path.
  config.GitRepositoryPaths = {dir / "b", dir / "a", dir / "not-a-repository"};
  SightChecker checker = NewSightChecker(config);
  EXPECT_EQ(checker.repoPaths, (Lines{dir / "b", dir / "a"}));
  LogCapture log;
  checker.GitAnalyzeAll();
  const Lines messages = log.messages();
  // 2 opening lines, 2 progress lines, and for each of 2 repositories 3 failed commands with an
  // error line and an empty line: 2 + 2 + 2 * 3 * 2 = 16. The assertion also guards the fixed
  // positions used below.
  ASSERT_EQ(messages.size(), 16u) << log.text();
  EXPECT_EQ(messages[0], "Analyzing 2 git repositories...");
  // Sorted before comparing, so the test does not depend on which repository reports first; the
  // error lines after them are compared in exact order.
  Lines progress(messages.begin() + 2, messages.begin() + 4);
  std::sort(progress.begin(), progress.end());
  EXPECT_EQ(progress, (Lines{"[!     ] " + (dir / "a"), "[!     ] " + (dir / "b")}));
  Lines errors;
  for (const std::string& path : {dir / "a", dir / "b"}) {
    for (const std::string& command :
         {std::string(gitStatusCommand), gitFetchCommand, std::string(gitRevListCommand)}) {
      errors.push_back(path + " [ERROR] Could not execute [" + command + "]: exit status 128");
      errors.push_back("");
    }
  }
  EXPECT_EQ(Lines(messages.begin() + 4, messages.end()), errors);
  EXPECT_EQ(mapKeys(checker.erred), (Lines{dir / "a", dir / "b"}));
}

class ReviewTest : public ::testing::Test {
 protected:
  // The checker refers to the fixture's config rather than a copy, so a test may change config
  // after construction and the next call sees it. The zero pause keeps walks over several clients
  // quick.
  ReviewTest() {
    checker.config = &config;
    checker.reviewPause = std::chrono::nanoseconds(0);
  }
  TempDir dir;
  Config config;
  SightChecker checker{};
  // Built from dir, so it must stay declared after it. The file does not exist until a fake client
  // starts and appends its line.
  const std::string record = dir / "starts";
};

TEST_F(ReviewTest, NothingToReviewWhenOnlySkipped) {
  checker.skipped["/src/gamma"] = "true\n";
  config.GitGUILauncher = writeFakeClient(dir.path(), "client", record);
  // An ENTER lies ready, so a stray prompt would show up as one consumed byte instead of blocking
  // the test.
  StdinFrom input("\n");
  LogCapture log;
  checker.ReviewAll();
  EXPECT_EQ(log.messages(), Lines{"Nothing to review at this time."});
  EXPECT_EQ(input.consumed(), 0);
  EXPECT_EQ(readFile(record), "");
}

TEST_F(ReviewTest, SummariesPromptAndOneClientPerPathInOrder) {
  checker.messy["/home/dev/src/alpha"] = "?? x\n";
  // beta is in three maps but must be counted and opened once; gamma is only skipped and is not
  // opened at all. That makes 2 windows for 5 entries.
  checker.behind["/home/dev/src/beta"] = "behind\n";
  checker.fetched["/home/dev/src/beta"] = "a..b\n";
  checker.journal["/home/dev/src/beta"] = "a..b\n";
  checker.skipped["/home/dev/src/gamma"] = "true\n";
  const std::string client = writeFakeClient(dir.path(), "client", record);
  config.GitGUILauncher = client;
  // The prompt may take just the first of these 6 bytes; "next\n" has to remain for whoever reads
  // standard input afterwards.
  StdinFrom input("\nnext\n");
  LogCapture log;
  checker.ReviewAll();
  EXPECT_EQ(log.messages(),
            (Lines{
                "Repositories with git errors: 0",
                "Repositories with uncommitted changes: 1",
                "  /home/dev/src/alpha",
                "Repositories ahead of origin master: 0",
                "Repositories behind origin master: 1",
                "  /home/dev/src/beta",
                "Repositories with new content since the last review: 1",
                "  /home/dev/src/beta",
                "Repositories to be included in the final report: 1",
                "  /home/dev/src/beta",
                "Repositories that were skipped: 1",
                "  /home/dev/src/gamma",
                "Repositories to be reviewed: 2",
                "  /home/dev/src/alpha",
                "  /home/dev/src/beta",
                "Press <ENTER> to initiate the review process (will open 2 review windows)...",
                "Opening " + client + " at /home/dev/src/alpha",
                "Opening " + client + " at /home/dev/src/beta",
            }));
  EXPECT_EQ(input.consumed(), 1) << "the prompt read past its line";
  const std::vector<ClientStart> starts = readClientStarts(record);
  ASSERT_EQ(starts.size(), 2u);
  const std::string paths[] = {"/home/dev/src/alpha", "/home/dev/src/beta"};
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    // The client gets the repository as its one argument and runs in our own current directory,
    // not in the repository.
    EXPECT_EQ(starts[i].argc, 1);
    EXPECT_EQ(starts[i].first, paths[i]);
    EXPECT_EQ(starts[i].input, "/dev/null");
    EXPECT_EQ(starts[i].output, "/dev/null");
    EXPECT_EQ(starts[i].error, "/dev/null");
    EXPECT_EQ(starts[i].dir, currentDirectory());
  }
}

TEST_F(ReviewTest, ClientFailuresAreLoggedAndTheWalkGoesOn) {
  struct Case {
    std::string launcher, error;
  };
  const std::string d = dir.path();
  // A bare name is looked up in $PATH and fails with "exec:"; names with a slash, and the empty
  // one, get as far as the start and fail with "fork/exec". The last two do start and end badly.
  const Case cases[] = {
      {"sightcheck-no-such-client",
       "exec: \"sightcheck-no-such-client\": executable file not found in $PATH"},
      {d + "/missing", "fork/exec " + d + "/missing: no such file or directory"},
      // Even root may not run a file without any execute bit.
      {writeFile(d + "/plain", "#!/bin/sh\n", 0644),
       "fork/exec " + d + "/plain: permission denied"},
      {"", "fork/exec : no such file or directory"},
      {writeFakeClient(d, "fails", record, 3), "exit status 3"},
      {writeScript(d, "killed", "kill -TERM $$"), "signal: terminated"},
  };
  checker.erred["/src/a"] = "E\n";
  checker.ahead["/src/b"] = "A\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.launcher);
    config.GitGUILauncher = c.launcher;
    // End of input answers the prompt just as ENTER does, so the walk still begins.
    StdinFrom input("");
    LogCapture log;
    checker.ReviewAll();
    Lines messages = log.messages();
    // Keeps end() - 4 below within the vector. The summary lines before the last four are not this
    // test's concern.
    ASSERT_GE(messages.size(), 4u);
    EXPECT_EQ(
        Lines(messages.end() - 4, messages.end()),
        (Lines{"Opening " + c.launcher + " at /src/a", "Failed to open git GUI: " + c.error,
               "Opening " + c.launcher + " at /src/b", "Failed to open git GUI: " + c.error}));
  }
  // Of the six launchers only "fails" writes to the record, once for each of the two paths, so the
  // path after a failure was really tried.
  EXPECT_EQ(readClientStarts(record).size(), 2u);
}

TEST_F(ReviewTest, LauncherWithBlanksIsOneProgram) {
  // Split at its blanks, this would name dir/my, which does not exist.
  const std::string client = writeFakeClient(dir.path(), "my client --wait", record);
  config.GitGUILauncher = client;
  checker.messy["/src/a"] = "M\n";
  StdinFrom input("");
  LogCapture log;
  checker.ReviewAll();
  const std::vector<ClientStart> starts = readClientStarts(record);
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0].argc, 1);
  EXPECT_EQ(starts[0].first, "/src/a");
  EXPECT_EQ(log.messages().back(), "Opening " + client + " at /src/a");
}

TEST_F(ReviewTest, NoJournalMeansNoDestinationPromptOrEntry) {
  const std::string journal = writeFile(dir / "journal.md", "# Journal\n");
  config.OutputFilePath = journal;
  // A fetched text alone is not enough: the entry is made from the journal map, which stays empty
  // here.
  checker.fetched["/src/a"] = "a..b\n";
  StdinFrom input("\n");
  LogCapture log;
  checker.PrintCodeReviewLogEntry();
  EXPECT_EQ(log.text(), "");
  EXPECT_EQ(input.consumed(), 0);
  EXPECT_EQ(readFile(journal), "# Journal\n");
}

TEST_F(ReviewTest, EntryAppendedToTheJournalInPathOrder) {
  const std::string journal = writeFile(dir / "journal.md", "# Journal\n\nold entry\n");
  struct stat before {};
  ASSERT_EQ(stat(journal.c_str(), &before), 0);
  // Blanks around the path are trimmed, and the trimmed path is stored back into config, as
  // checked below.
  config.OutputFilePath = " \t" + journal + "\n";
  checker.journal["/src/b"] = "b..c  master -> origin/master\n";
  checker.journal["/src/a"] = "From /git/a\n 1..2  master -> origin/master\n  >2\n";
  // Sorts before "/src/a", since 'B' is 0x42 and 'a' is 0x61. One line feed is added to every
  // text, so this one just ends its line, while texts that already end in one are followed by an
  // empty line.
  checker.journal["/src/B"] = "no line feed";
  StdinFrom input("\n\n");
  // Taken on both sides of the call, as midnight may pass in between; either date is accepted in
  // the heading.
  const std::string dayBefore = localDate();
  LogCapture log;
  checker.PrintCodeReviewLogEntry();
  const std::string dayAfter = localDate();

  EXPECT_EQ(config.OutputFilePath, journal);
  EXPECT_EQ(log.messages(),
            (Lines{"Final report will be appended to " + journal,
                   "Press <ENTER> to conclude review process and print code review log entry..."}));
  EXPECT_EQ(input.consumed(), 1);
  const std::string text = readFile(journal);
  // Two empty lines, the date line, an empty line, then each text and a line feed by path.
  const std::string texts =
      "no line feed\nFrom /git/a\n 1..2  master -> origin/master\n  >2\n\n"
      "b..c  master -> origin/master\n\n";
  EXPECT_TRUE(text == "# Journal\n\nold entry\n\n\n## " + dayBefore + "\n\n" + texts ||
              text == "# Journal\n\nold entry\n\n\n## " + dayAfter + "\n\n" + texts)
      << text;
  struct stat after {};
  ASSERT_EQ(stat(journal.c_str(), &after), 0);
  // The same inode shows that the journal was appended to in place, not replaced by a new file
  // under its name.
  EXPECT_EQ(after.st_ino, before.st_ino);
}

// Texts past 64 KiB go out by reference and the rest gathered; the bytes come out the same.
TEST_F(ReviewTest, BigAndSmallTextsKeepTheirOrder) {
  const std::string journal = writeFile(dir / "journal.md", "");
  config.OutputFilePath = journal;
  const std::string big(100 * 1024, 'b');
  // Exactly 65536 bytes, the boundary itself, and placed last; the big text stands between small
  // ones, with two small ones in a row after it.
  const std::string exactlyBig(64 * 1024, 'e');
  checker.journal["/src/a"] = "a..b\n";
  checker.journal["/src/b"] = big;
  checker.journal["/src/c"] = "c..d\n";
  checker.journal["/src/d"] = "d..e\n";
  checker.journal["/src/e"] = exactlyBig;
  StdinFrom input("\n");
  LogCapture log;
  checker.PrintCodeReviewLogEntry();
  const std::string text = readFile(journal);
  const std::string head = "\n\n## " + localDate() + "\n\n";
  // substr throws when its start lies past the end, so a short journal has to stop the test here.
  // Only the length of head is used, not its date.
  ASSERT_GE(text.size(), head.size());
  EXPECT_EQ(text.substr(head.size()), "a..b\n\n" + big + "\nc..d\n\nd..e\n\n" + exactlyBig + "\n");
}

TEST(Prompt, ReadsOneLineAndNoFurther) {
  // 65546 characters and a line feed. The first prompt gives up after 65536 bytes, and the second
  // reads the remaining 10 and the line feed, reaching 65547.
  const std::string longLine(65536 + 10, 'x');
  struct Case {
    std::string name, input;
    std::vector<off_t> after;  // bytes consumed after each of the prompts
  };
  const Case cases[] = {
      {"two lines typed ahead", "first\nsecond\nrest", {6, 13}},
      {"two bare ENTERs", "\n\n", {1, 2}},
      {"end of input, with and without an unfinished line", "tail", {4, 4}},
      {"over-long line: the rest stays unread", longLine + "\n", {65536, 65547}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StdinFrom input(c.input);
    LogCapture log;
    for (const off_t want : c.after) {
      prompt("Press <ENTER>...");
      // The file offset counts what was taken from the descriptor, so reading ahead into a buffer
      // would show: after "first\n" it must be 6, after "second\n" 13, with "rest" untouched.
      EXPECT_EQ(input.consumed(), want);
    }
    EXPECT_EQ(log.messages(), Lines(c.after.size(), "Press <ENTER>..."));
  }
}

}  // namespace
}  // namespace sightcheck
