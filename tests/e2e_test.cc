// Runs of the built tool over real repositories, as a child with its own environment, directory
// and standard streams.

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <regex>

#include <gtest/gtest.h>

#include "review_fixtures.h"
#include "testing.h"
#include "tool_child.h"

namespace sightcheck {
namespace {

using Lines = std::vector<std::string>;

// The tool as a user starts it: nothing of the runner's environment, standard input a pipe.
ToolOptions userOptions(const std::string& dir, const std::vector<std::string>& env) {
  ToolOptions options;
  options.dir = dir;
  options.environment = Environment::hermetic;
  options.setEnv = env;
  options.in = Stream::endedPipe;
  return options;
}

// The messages of the console log; every line must carry a header, except the empty line after
// an error line.
Lines messagesOf(const ToolRun& run) {
  // A line such as "12:34:56 run.cc:42: text" passes. A file name with capitals or digits would
  // not, because the class holds just lower-case letters and underscores.
  const std::regex header(R"(^\d\d:\d\d:\d\d [a-z_]+\.cc:\d+: )");
  Lines messages;
  for (const std::string& line : logLines(run.err)) {
    if (!line.empty()) {
      EXPECT_TRUE(std::regex_search(line, header)) << line;
    }
    // Empty lines are kept as empty messages, so the sizes and indexes the tests use count them as
    // well.
    messages.push_back(stripLogHeader(line));
  }
  EXPECT_TRUE(run.err.empty() || run.err.ends_with('\n')) << "unfinished last line";
  return messages;
}

// The messages after the last one starting with prefix.
Lines after(const Lines& messages, const std::string& prefix) {
  // The search runs backwards, and base() of a reverse iterator points one past the element it
  // found. With {"a", "Opening x", "Opening y", "b"} and the prefix "Opening " it stops at
  // "Opening y" and the result is {"b"}. When nothing matches, base() of rend() is begin(), so the
  // whole list comes back and a comparison against a short expected list fails visibly.
  auto it = std::find_if(messages.rbegin(), messages.rend(),
                         [&](const std::string& m) { return m.starts_with(prefix); });
  return Lines(it.base(), messages.end());
}

const std::string conclude =
    "Press <ENTER> to conclude review process and print code review log entry...";

// The three repositories of the review example: alpha messy, beta behind with new content
// from an origin whose address holds the organisation's word, gamma skipped.
class ExampleRun : public ::testing::Test {
 protected:
  void SetUp() override {
    root = makeDirectory(dir / "src");
    makeDirectory(dir / "work");
    const std::string alphaOrigin = makeOrigin(dir / "git/alpha.git");
    makeMessy(alphaOrigin, root + "/alpha");
    betaOrigin = makeOrigin(dir / "git/bramblecote/beta.git");
    // Beta has to be cloned before the push below. The two commits pushed afterwards are what puts
    // it behind; alpha and gamma share an origin that gets no further commits.
    cloneOrigin(betaOrigin, root + "/beta");
    makeSkipped(alphaOrigin, root + "/gamma");
    pushToOrigin(betaOrigin, 2);
    bin = makeDirectory(dir / "bin");
    makeDirectory(dir / "notes");
    // These 13 bytes are the old content that the tests expect to find untouched in front of the
    // appended entry.
    journal = writeFile(dir / "notes/review-log.md", "# Review log\n");
  }

  TempDir dir;
  std::string root;
  std::string betaOrigin;
  std::string bin;
  std::string journal;
  // The initializer uses dir, so this member must stay declared after it: members are initialized
  // in the order of their declaration.
  const std::string record = dir / "starts";
};

// No arguments are passed, so this run covers the defaults: the repositories come from CDPATH, the
// client is smerge and the destination comes from BRAMBLE_REVIEW_LOG. The checks then follow the
// run from its log, through the starts recorded by the fake client, to the text added to the
// journal.
TEST_F(ExampleRun, ConsoleClientsAndJournal) {
  writeFakeClient(bin, "smerge", record);
  // Taken before the run so that the inode can be compared at the end.
  struct stat before {};
  ASSERT_EQ(stat(journal.c_str(), &before), 0);
  ToolOptions options = userOptions(
      dir / "work",
      {"CDPATH=" + root, "BRAMBLE_REVIEW_LOG=" + journal, "PATH=" + bin + ":/usr/bin:/bin"});
  // Both ENTERs typed ahead on an open pipe: each prompt takes one.
  options.input = "\n\n";
  options.in = Stream::pipe;
  // The date is read on both sides of the run, because a run that crosses midnight may carry
  // either day in its entry.
  const std::string dayBefore = localDate();
  const ToolRun run = runTool(options);
  const std::string dayAfter = localDate();
  ASSERT_EQ(run.exitCode(), 0) << run.err;
  EXPECT_EQ(run.out, "");

  const Lines messages = messagesOf(run);
  // Two opening lines, three progress lines and 21 lines of summary, prompts and openings make 26.
  // The assertion is fatal because the iterator arithmetic below needs that many elements.
  ASSERT_EQ(messages.size(), 26u) << run.err;
  EXPECT_EQ(Lines(messages.begin(), messages.begin() + 2),
            (Lines{"Analyzing 3 git repositories...",
                   "Legend: [!] = error; [M] = messy; [A] = ahead; [B] = behind; [F] = fetched; "
                   "[S] = skipped;"}));
  // Progress lines come as the probes finish.
  Lines progress(messages.begin() + 2, messages.begin() + 5);
  // Sorting makes the comparison independent of which probe ends first. A blank sorts before a
  // letter, so the expected order is gamma, beta, alpha rather than alphabetical by path.
  std::sort(progress.begin(), progress.end());
  EXPECT_EQ(progress, (Lines{"[     S] " + root + "/gamma", "[   BF ] " + root + "/beta",
                             "[ M    ] " + root + "/alpha"}));
  EXPECT_EQ(Lines(messages.begin() + 5, messages.end()),
            (Lines{
                "Repositories with git errors: 0",
                "Repositories with uncommitted changes: 1",
                "  " + root + "/alpha",
                "Repositories ahead of origin master: 0",
                "Repositories behind origin master: 1",
                "  " + root + "/beta",
                "Repositories with new content since the last review: 1",
                "  " + root + "/beta",
                "Repositories to be included in the final report: 1",
                "  " + root + "/beta",
                "Repositories that were skipped: 1",
                "  " + root + "/gamma",
                "Repositories to be reviewed: 2",
                "  " + root + "/alpha",
                "  " + root + "/beta",
                "Press <ENTER> to initiate the review process (will open 2 review windows)...",
                "Opening smerge at " + root + "/alpha",
                "Opening smerge at " + root + "/beta",
                "Found output path in environment variable: BRAMBLE_REVIEW_LOG=" + journal,
                "Final report will be appended to " + journal,
                conclude,
            }));

  const std::vector<ClientStart> starts = readClientStarts(record);
  ASSERT_EQ(starts.size(), 2u);
  const std::string paths[] = {root + "/alpha", root + "/beta"};
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(paths[i]);
    // The repository path is the client's sole argument.
    EXPECT_EQ(starts[i].argc, 1);
    EXPECT_EQ(starts[i].first, paths[i]);
    // The client must not share the tool's standard input, or it could swallow the ENTER meant for
    // the second prompt.
    EXPECT_EQ(starts[i].input, "/dev/null");
    EXPECT_EQ(starts[i].output, "/dev/null");
    // The client starts in the tool's own working directory, not in the repository it is given.
    EXPECT_EQ(starts[i].dir, dir / "work");
  }
  // The required pause between two clients, not a measure of speed.
  EXPECT_GE(starts[1].nanoseconds - starts[0].nanoseconds, 250'000'000LL);

  const std::string tip = revParse(betaOrigin, "master");
  // Two commits were pushed after the clone, so master and master~1 are the ones beta lacks, and
  // master~2 is where its origin/master stood before the fetch.
  const std::string previous = revParse(betaOrigin, "master~1");
  const std::string text = readFile(journal);
  ASSERT_TRUE(text.starts_with("# Review log\n")) << text;
  // Skips the 13 bytes written by SetUp.
  const std::string entry = text.substr(13);
  // Two newlines, "## ", a ten-character date and two more newlines: 2 + 3 + 10 + 2 = 17.
  const std::string head = entry.substr(0, 17);
  EXPECT_TRUE(head == "\n\n## " + dayBefore + "\n\n" || head == "\n\n## " + dayAfter + "\n\n")
      << entry;
  // The missing commits are listed newest first, with their full hashes.
  const std::string tail = "  >" + tip + "\n  >" + previous + "\n\n";
  ASSERT_TRUE(entry.ends_with(tail)) << entry;
  // Between them, the fetch output as git wrote it.
  const std::string fetched = entry.substr(17, entry.size() - 17 - tail.size());
  EXPECT_TRUE(fetched.starts_with("From ")) << fetched;
  // Git prints the updated range with abbreviated hashes, old..new. Seven digits are compared, and
  // find() accepts the range wherever it stands in the output.
  EXPECT_NE(fetched.find(revParse(betaOrigin, "master~2").substr(0, 7) + ".." + tip.substr(0, 7)),
            std::string::npos)
      << fetched;
  EXPECT_TRUE(fetched.ends_with("origin/master\n")) << fetched;
  struct stat afterRun {};
  ASSERT_EQ(stat(journal.c_str(), &afterRun), 0);
  // An unchanged inode shows that the journal was appended to in place, not replaced by a new file
  // renamed over it.
  EXPECT_EQ(afterRun.st_ino, before.st_ino);
}

TEST_F(ExampleRun, DestinationFallbacks) {
  const std::string beta = root + "/beta";
  const std::string work = dir / "work";
  // It lies in the tool's working directory, so the bare name JOURNAL could also be opened as a
  // relative path. The loop checks after each case that its content is unchanged.
  const std::string shadow = writeFile(work + "/JOURNAL", "a file named like the variable\n");
  const std::string directory = makeDirectory(dir / "a-directory");
  const std::string missing = dir / "missing.md";
  struct Case {
    std::string name;
    std::vector<std::string> env;
    std::string outfile;
    Lines before;  // between the last client and the prompt
    // Messages expected after the closing prompt. Write failures belong here, since the entry is
    // written once that prompt has ended.
    Lines afterwards = {};
    bool toJournal = false;
    bool brokenOutput = false;
  };
  const std::string found = "Found output path in environment variable: JOURNAL=";
  const std::string toStdout = "Final report will appear in stdout.";
  // The rows differ in when the destination fails. A directory is refused on opening, before the
  // prompt, while /dev/full opens normally and fails on the write with "no space left", after the
  // prompt. Both then fall back to standard output, and a broken standard output leaves nothing
  // further to try.
  const Case cases[] = {
      {"the variable wins over a file of its name",
       {"JOURNAL=" + journal},
       "JOURNAL",
       {found + journal, "Final report will be appended to " + journal},
       {},
       true},
      {"blanks around the name",
       {"JOURNAL=" + journal},
       " \tJOURNAL \n",
       {found + journal, "Final report will be appended to " + journal},
       {},
       true},
      {"an empty variable", {"JOURNAL="}, "JOURNAL", {found, toStdout}},
      {"a directory",
       {"JOURNAL=" + directory},
       "JOURNAL",
       {found + directory,
        "Could not open file for appending: [JOURNAL] Error: open " + directory +
            ": is a directory",
        toStdout}},
      {"a missing file is not created", {}, missing, {toStdout}},
      {"a failed write to the journal",
       {},
       "/dev/full",
       {"Final report will be appended to /dev/full"},
       {"Could not write code review log entry: write /dev/full: no space left on device",
        toStdout}},
      {"a broken standard output",
       {},
       " ",
       {},
       {"Could not write code review log entry: write /dev/stdout: broken pipe"},
       false,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs a fresh commit, because the previous run has already fetched the earlier
    // ones into the same clone.
    pushToOrigin(betaOrigin, 1);
    // Read again for each case, since the journal keeps what earlier cases appended.
    const std::string journalBefore = readFile(journal);
    ToolOptions options = userOptions(work, c.env);
    options.args = {"-gui", "true", "-outfile", c.outfile, beta};
    if (c.brokenOutput)
      options.out = Stream::pipe;
    const ToolRun run = runTool(options);
    // The exit code stays 0 even where the entry could not be written; the failure shows in the
    // log alone.
    EXPECT_EQ(run.exitCode(), 0) << run.err;
    Lines want = c.before;
    want.push_back(conclude);
    want.insert(want.end(), c.afterwards.begin(), c.afterwards.end());
    // Just one repository is passed, so what follows its "Opening" line is the choice of
    // destination, the prompt and the outcome of the write.
    EXPECT_EQ(after(messagesOf(run), "Opening true at "), want);

    const std::string appended = readFile(journal).substr(journalBefore.size());
    if (c.brokenOutput) {
      EXPECT_EQ(appended, "");
      continue;
    }
    const std::string& entry = c.toJournal ? appended : run.out;
    EXPECT_TRUE(entry.starts_with("\n\n## ")) << entry;
    // The new tip first among the commits behind, which pile up from case to case.
    EXPECT_NE(entry.find("origin/master\n  >" + revParse(betaOrigin, "master") + "\n"),
              std::string::npos)
        << entry;
    EXPECT_TRUE(entry.ends_with("\n\n")) << entry;
    // The entry goes to one destination; the other must stay empty.
    EXPECT_EQ(c.toJournal ? run.out : appended, "");
    EXPECT_EQ(readFile(shadow), "a file named like the variable\n");
    EXPECT_NE(access(missing.c_str(), F_OK), 0);
  }
}

TEST_F(ExampleRun, InputAtItsEndEndsBothPrompts) {
  // Looked up along PATH as one name, blanks and all.
  writeFakeClient(bin, "review client", record);
  // A decoy: if the client name were split at its blank, this script would run instead and no
  // start would be recorded.
  writeScript(bin, "review", "exit 9");
  ToolOptions options = userOptions(
      dir / "work",
      {"CDPATH=" + root, "BRAMBLE_REVIEW_LOG=" + journal, "PATH=" + bin + ":/usr/bin:/bin"});
  // The input stays the ended pipe from userOptions, so both prompts meet end of file instead of
  // an ENTER, and the run must still open the clients and write the entry.
  options.args = {"-gui", "review client"};
  const ToolRun run = runTool(options);
  EXPECT_EQ(run.exitCode(), 0) << run.err;
  const Lines messages = messagesOf(run);
  EXPECT_EQ(after(messages, "Press <ENTER> to initiate"),
            (Lines{"Opening review client at " + root + "/alpha",
                   "Opening review client at " + root + "/beta",
                   "Found output path in environment variable: BRAMBLE_REVIEW_LOG=" + journal,
                   "Final report will be appended to " + journal, conclude}));
  const std::vector<ClientStart> starts = readClientStarts(record);
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_EQ(starts[0].argc, 1);
  EXPECT_EQ(starts[1].first, root + "/beta");
  EXPECT_TRUE(readFile(journal).starts_with("# Review log\n\n\n## ")) << readFile(journal);
}

TEST(Relative, PathsAreMadeAbsoluteAgainstTheWorkingDirectory) {
  TempDir dir;
  const std::string realDir = makeDirectory(dir / "real");
  // The temporary directory may itself be reached through a link, so the expected paths are built
  // from the resolved name. With a null second argument realpath allocates the result, which is
  // freed below once copied.
  char* resolved = realpath(realDir.c_str(), nullptr);
  ASSERT_NE(resolved, nullptr);
  const std::string real = resolved;
  free(resolved);
  const std::string link = dir / "link";
  ASSERT_EQ(symlink(realDir.c_str(), link.c_str()), 0);
  makeRepository(realDir + "/alpha");
  writeFile(realDir + "/alpha/new.txt", "new\n");
  struct Case {
    std::string name;
    std::vector<std::string> env;
    std::string want;
  };
  // PWD is believed only when it is absolute and names the actual working directory, and then its
  // spelling is kept, link included. Otherwise the resolved name is used: PWD=link would lead to
  // nothing absolute, so the result is real + "/alpha".
  const Case cases[] = {
      {"PWD names the directory through a link", {"PWD=" + link}, link + "/alpha"},
      {"PWD names another directory", {"PWD=" + dir.path()}, real + "/alpha"},
      {"PWD is relative", {"PWD=link"}, real + "/alpha"},
      {"no PWD", {}, real + "/alpha"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ToolOptions options = userOptions(realDir, c.env);
    options.setEnv.push_back("BRAMBLE_REVIEW_LOG=");
    // Cleaning drops "./", the "alpha/.." pair and the trailing slash, which leaves "alpha" to be
    // joined to the working directory.
    options.args = {"-gui", "true", "./alpha/../alpha/"};
    const ToolRun run = runTool(options);
    EXPECT_EQ(run.exitCode(), 0);
    const Lines messages = messagesOf(run);
    // Index 2 is the first progress line, after the two opening lines.
    ASSERT_GE(messages.size(), 3u) << run.err;
    // No upstream: the rev-list probe fails, but status ran in the repository.
    EXPECT_EQ(messages[2], "[!M    ] " + c.want);
  }
}

TEST(Relative, UnknownWorkingDirectoryKeepsTheCleanedPath) {
  TempDir dir;
  makeRepository(dir / "alpha");
  writeFile(dir / "alpha/new.txt", "new\n");
  makeDirectory(dir / "gone");
  // The directory is removed under the tool's feet, so the system cannot name it; its parent is
  // still reachable through "..".
  ToolOptions options = userOptions("", {"BRAMBLE_REVIEW_LOG="});
  // The word after the script becomes $0, so "$@" holds the tool's command line. The shell's cd
  // sets PWD, hence env -u PWD: otherwise the tool would inherit a name for the removed directory.
  // The && chain keeps the tool from starting if a step fails.
  options.wrapper = {"/bin/sh", "-c",
                     "cd '" + (dir / "gone") + "' && rmdir ../gone && exec env -u PWD \"$@\"",
                     "sh"};
  options.args = {"-gui", "true", ".././alpha/"};
  const ToolRun run = runTool(options);
  EXPECT_EQ(run.exitCode(), 0) << run.err;
  const Lines messages = messagesOf(run);
  ASSERT_GE(messages.size(), 3u) << run.err;
  // With no absolute base to join, the path is still cleaned: ".././alpha/" becomes "../alpha",
  // and the probes reach the repository through it.
  EXPECT_EQ(messages[2], "[!M    ] ../alpha");
}

}  // namespace
}  // namespace sightcheck
