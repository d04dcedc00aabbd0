/*
 * Checks how arguments and environment variables become a run's configuration, and how the
 * configured output name becomes an open destination. Parsing is tested against a fake environment
 * that also records what was looked up, while the ReadConfig tests go through argv and the shared
 * fetch command. The output tests work in a temporary directory and compare the chosen
 * destination, the name stored back and the logged lines. Standard output and the fetch command
 * belong to the whole process, so tests that change them put them back.
 */
#include "config.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>

#include <gtest/gtest.h>

#include "fd.h"
#include "git.h"
#include "log.h"
#include "process_fixtures.h"
#include "testing.h"
#include "text.h"

namespace sightcheck {
namespace {

// The destination takes a list of pieces; this passes text as a list of one. The list points at
// the parameter itself, which is enough because write has returned before the parameter goes away.
std::optional<Error> writeText(OutputDestination& destination, std::string_view text) {
  return destination.write({&text, 1});
}

using Env = std::map<std::string, std::string>;
using Outcome = CommandLine::Outcome;

// A fake environment that remembers which names were asked for.
struct FakeEnv {
  Env values;
  // Names in the order of the lookups, with a name listed again for each repeated lookup. Tests
  // use the length to count reads and the entry itself to learn which name the parser chose.
  std::vector<std::string> asked;

  // The returned function holds a pointer to this object, so the FakeEnv must outlive it and must
  // not be moved while it is in use. An unset name gives nullopt and a name set to nothing gives
  // an empty string, which the output tests tell apart by their log lines.
  LookupEnv lookup() {
    return [this](const std::string& name) -> std::optional<std::string> {
      asked.push_back(name);
      const auto it = values.find(name);
      if (it == values.end())
        return std::nullopt;
      return it->second;
    };
  }
};

// EDGES has separators at both ends and two in a row: \":.::b:\" splits into five roots, \"\",
// \".\", \"\", \"b\" and \"\", so a parser that dropped empty parts would fail its row.
const Env standardEnv = {
    {"CDPATH", "/src/a:/src/b:/src/c"}, {"HOME", "/home/dev"}, {"EDGES", ":.::b:"}, {"EMPTY", ""}};

TEST(ParseCommandLine, Table) {
  // The defaults describe a successful run, so a row names only what differs from it. Paths and
  // roots both default to empty: a row without paths has to list its roots, and a row with paths
  // thereby states that there are none.
  struct Case {
    std::vector<std::string> args = {};
    Outcome outcome = Outcome::run;
    std::string message = {};
    bool fetch = true;
    std::vector<std::string> paths = {};
    std::vector<std::string> roots = {};
    std::string gui = "smerge";
    std::string outfile = "BRAMBLE_REVIEW_LOG";
    // Borrowed, not copied: an environment a row points at has to outlive the table, which is why
    // noCdpath is declared ahead of it.
    const Env* env = &standardEnv;
  };
  const Env noCdpath = {{"HOME", "/home/dev"}};
  // Designated initializers must follow the order of the fields in Case, so a field moved there
  // means reordering rows here. In the error rows the message names the flag with one dash however
  // it was typed, as --x=1 giving -x shows.
  const Case cases[] = {
      // Roots come from the variable only when no paths are given.
      {.args = {}, .roots = {"/src/a", "/src/b", "/src/c"}},
      {.args = {}, .roots = {""}, .env = &noCdpath},
      {.args = {"-roots=EDGES"}, .roots = {"", ".", "", "b", ""}},
      {.args = {"-roots=HOME"}, .roots = {"/home/dev"}},
      {.args = {"-roots", "HOME"}, .roots = {"/home/dev"}},
      {.args = {"-roots="}, .roots = {""}},
      {.args = {"-roots=EMPTY"}, .roots = {""}},
      {.args = {"--"}, .roots = {"/src/a", "/src/b", "/src/c"}},
      {.args = {"--roots=HOME", "p1", "../p2"}, .paths = {"p1", "../p2"}},
      // The first non-flag argument ends flag processing.
      {.args = {"p", "-fetch=false"}, .paths = {"p", "-fetch=false"}},
      {.args = {"-fetch", "false"}, .paths = {"false"}},
      {.args = {"-"}, .paths = {"-"}},
      {.args = {"-", "-gui"}, .paths = {"-", "-gui"}},
      {.args = {"--", "-x"}, .paths = {"-x"}},
      {.args = {"--", "--"}, .paths = {"--"}},
      {.args = {"-gui=a", "--", "-gui=b"}, .paths = {"-gui=b"}, .gui = "a"},
      // Values.
      {.args = {"-fetch=false"}, .fetch = false, .roots = {"/src/a", "/src/b", "/src/c"}},
      {.args = {"--fetch=0", "p"}, .fetch = false, .paths = {"p"}},
      {.args = {"-fetch=F", "p"}, .fetch = false, .paths = {"p"}},
      {.args = {"-fetch=false", "--fetch", "p"}, .paths = {"p"}},
      {.args = {"-gui", "-x", "p"}, .paths = {"p"}, .gui = "-x"},
      {.args = {"-gui", "--", "p"}, .paths = {"p"}, .gui = "--"},
      {.args = {"-gui", "a", "-gui", "b", "p"}, .paths = {"p"}, .gui = "b"},
      {.args = {"--gui=a=b", "p"}, .paths = {"p"}, .gui = "a=b"},
      {.args = {"-gui=", "p"}, .paths = {"p"}, .gui = ""},
      {.args = {"-outfile", " x ", "p"}, .paths = {"p"}, .outfile = " x "},
      {.args = {"--outfile=LOG", "p"}, .paths = {"p"}, .outfile = "LOG"},
      // Help requests, with or without a value.
      {.args = {"-h"}, .outcome = Outcome::help},
      {.args = {"-help"}, .outcome = Outcome::help},
      {.args = {"--help"}, .outcome = Outcome::help},
      {.args = {"-help=yes"}, .outcome = Outcome::help},
      {.args = {"--h="}, .outcome = Outcome::help},
      {.args = {"-gui=a", "-h", "-x"}, .outcome = Outcome::help},
      // Errors: the first one wins.
      {.args = {"-x"}, .outcome = Outcome::error, .message = "flag provided but not defined: -x"},
      {.args = {"--x=1"},
       .outcome = Outcome::error,
       .message = "flag provided but not defined: -x"},
      {.args = {"-GUI=a"},
       .outcome = Outcome::error,
       .message = "flag provided but not defined: -GUI"},
      {.args = {"-x", "-h"},
       .outcome = Outcome::error,
       .message = "flag provided but not defined: -x"},
      {.args = {"-fetch=no"},
       .outcome = Outcome::error,
       .message = R"(invalid boolean value "no" for -fetch: parse error)"},
      {.args = {"-fetch="},
       .outcome = Outcome::error,
       .message = R"(invalid boolean value "" for -fetch: parse error)"},
      {.args = {"--fetch=a\"b\\\n"},
       .outcome = Outcome::error,
       .message = R"(invalid boolean value "a\"b\\\n" for -fetch: parse error)"},
      {.args = {"-gui"}, .outcome = Outcome::error, .message = "flag needs an argument: -gui"},
      {.args = {"-gui", "a", "--outfile"},
       .outcome = Outcome::error,
       .message = "flag needs an argument: -outfile"},
      {.args = {"-roots"}, .outcome = Outcome::error, .message = "flag needs an argument: -roots"},
      {.args = {"---gui"}, .outcome = Outcome::error, .message = "bad flag syntax: ---gui"},
      {.args = {"-=x"}, .outcome = Outcome::error, .message = "bad flag syntax: -=x"},
      {.args = {"--=x"}, .outcome = Outcome::error, .message = "bad flag syntax: --=x"},
      {.args = {"-gui=a", "---"}, .outcome = Outcome::error, .message = "bad flag syntax: ---"},
  };
  for (const Case& c : cases) {
    std::string trace;
    for (const std::string& arg : c.args)
      trace += "[" + arg + "] ";
    SCOPED_TRACE(trace);
    // A new environment for each row, so that asked starts empty and its size counts the lookups
    // of this row alone.
    FakeEnv env{*c.env, {}};
    const CommandLine got = parseCommandLine(c.args, env.lookup());
    ASSERT_EQ(got.outcome, c.outcome);
    EXPECT_EQ(got.message, c.message);
    // For help and errors only the outcome and message are part of the contract tested here; the
    // configuration is left unchecked.
    if (c.outcome != Outcome::run)
      continue;
    EXPECT_EQ(got.config.GitFetch, c.fetch);
    EXPECT_EQ(got.config.GitRepositoryPaths, c.paths);
    EXPECT_EQ(got.config.GitRepositoryRoots, c.roots);
    EXPECT_EQ(got.config.GitGUILauncher, c.gui);
    EXPECT_EQ(got.config.OutputFilePath, c.outfile);
    // The roots variable is read once, and not at all when paths are given.
    EXPECT_EQ(env.asked.size(), c.paths.empty() ? 1u : 0u);
  }
}

TEST(ParseCommandLine, BooleanSpellings) {
  struct Case {
    std::string_view value;
    bool want;
  };
  const Case cases[] = {{"1", true},    {"t", true},      {"T", true},      {"TRUE", true},
                        {"true", true}, {"True", true},   {"0", false},     {"f", false},
                        {"F", false},   {"FALSE", false}, {"false", false}, {"False", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    // Start from the opposite value so that both directions are seen.
    const std::vector<std::string> args = {c.want ? "-fetch=false" : "-fetch=true",
                                           "-fetch=" + std::string(c.value), "p"};
    FakeEnv env;
    const CommandLine got = parseCommandLine(args, env.lookup());
    ASSERT_EQ(got.outcome, Outcome::run);
    EXPECT_EQ(got.config.GitFetch, c.want);
  }
  // Near misses: mixed case such as tRUE, a leading zero, a leading space and a number other than
  // 0 or 1 are all refused rather than read as some default.
  for (const std::string_view bad : {"yes", "no", "tRUE", "01", " true", "2"}) {
    SCOPED_TRACE(bad);
    FakeEnv env;
    const CommandLine got = parseCommandLine({"-fetch=" + std::string(bad)}, env.lookup());
    EXPECT_EQ(got.outcome, Outcome::error);
  }
}

TEST(HelpText, MatchesTheCheckedInText) {
  const std::string want = readFile(SIGHTCHECK_SOURCE_DIR "/tests/testdata/help.txt");
  // Stops here when the file is missing or empty, because the last check below takes the final
  // four characters and substr would throw on a text shorter than that.
  ASSERT_FALSE(want.empty());
  EXPECT_EQ(helpText(), want);
  // Landmarks, so that a careless edit of the expected file shows too.
  EXPECT_EQ(want.rfind("# sightcheck\n\n", 0), 0u);
  EXPECT_NE(want.find("\nCLI Flags:\n\n\n```\n  -fetch\n"), std::string::npos);
  EXPECT_NE(want.find("\n    \t--> (default true)\n  -gui string\n"), std::string::npos);
  EXPECT_NE(want.find("\n    \t--> (default \"CDPATH\")\n```\n"), std::string::npos);
  EXPECT_EQ(want.substr(want.size() - 4), "```\n");
}

// The defaults a run starts from are the ones the help text names.
TEST(HelpText, ShowsTheDefaultsARunStartsFrom) {
  const Config config;
  FakeEnv env;
  // With no arguments the parser falls back to the roots variable. The environment is empty, but
  // the attempted lookup still leaves the variable's name in asked, which is how the test learns
  // the default for -roots without spelling it out.
  const CommandLine parsed = parseCommandLine({}, env.lookup());
  // Exactly one lookup is required before front() is used below, as calling it on an empty vector
  // is undefined.
  ASSERT_EQ(env.asked.size(), 1u);
  struct Case {
    std::string heading;  // the flag's line in the help text
    std::string shown;    // what its default line must say
  };
  // String defaults are shown in quotes and the boolean bare, so the strings go through quote
  // first. The newline in each heading keeps it from matching a longer line or a mention of the
  // flag in running text.
  const Case cases[] = {
      {"  -fetch\n", config.GitFetch ? "true" : "false"},
      {"  -gui string\n", quote(config.GitGUILauncher)},
      {"  -outfile string\n", quote(config.OutputFilePath)},
      {"  -roots string\n", quote(env.asked.front())},
  };
  const std::string help = helpText();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.heading);
    const size_t heading = help.find(c.heading);
    ASSERT_NE(heading, std::string::npos);
    // The search starts at the flag's own heading, so it finds the first default after it and not
    // that of an earlier flag. The comparison then runs to the end of that line, closing
    // parenthesis included, so nothing may follow the default there.
    const size_t shown = help.find(" (default ", heading);
    ASSERT_NE(shown, std::string::npos);
    EXPECT_EQ(help.substr(shown, help.find('\n', shown) - shown), " (default " + c.shown + ")");
  }
  EXPECT_EQ(parsed.config.GitFetch, config.GitFetch);
  EXPECT_EQ(parsed.config.GitGUILauncher, config.GitGUILauncher);
  EXPECT_EQ(parsed.config.OutputFilePath, config.OutputFilePath);
}

TEST(ReadConfig, EmptyArgumentVector) {
  // An argument count of zero means there is not even a program name to step over; the terminating
  // null is the sole element.
  char* argv[] = {nullptr};
  LogCapture capture;
  const Config config = ReadConfig(0, argv);
  EXPECT_TRUE(config.GitFetch);
  EXPECT_TRUE(config.GitRepositoryPaths.empty());
  // No fake lookup can be passed in here, so the test asks only that there is some root and does
  // not say which.
  EXPECT_FALSE(config.GitRepositoryRoots.empty());
  EXPECT_EQ(config.GitGUILauncher, "smerge");
  EXPECT_EQ(gitFetchCommand, "git fetch");
  EXPECT_TRUE(capture.messages().empty());
}

TEST(ReadConfig, DryRunSwitchesTheFetchCommand) {
  // ReadConfig changes this global when fetching is off. The old value is put back before the
  // checks, so the tests that expect the plain command hold in whatever order they run.
  const std::string saved = gitFetchCommand;
  // argv takes pointers to writable characters, so the arguments live in strings that stay in
  // scope for the call; string literals would not convert.
  std::string program = "sightcheck", flag = "--fetch=F", path = "repo";
  char* argv[] = {program.data(), flag.data(), path.data(), nullptr};
  LogCapture capture;
  const Config config = ReadConfig(3, argv);
  const std::string switched = gitFetchCommand;
  gitFetchCommand = saved;
  EXPECT_FALSE(config.GitFetch);
  EXPECT_EQ(config.GitRepositoryPaths, std::vector<std::string>{"repo"});
  EXPECT_EQ(switched, "git fetch --dry-run");
  EXPECT_EQ(capture.messages(),
            std::vector<std::string>{
                "Running git fetch with --dry-run (updated repositories will not be reviewed)."});
}

// Standard output destinations close descriptor 1, so the fixture puts it back after each use.
class OutputWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X characters in place, so the pattern must be a writable string,
    // and afterwards it holds the name of the new directory.
    std::string pattern = std::filesystem::temp_directory_path() / "sightcheck-out-XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir = pattern;
    // The 3 asks for a copy numbered 3 or higher, so it cannot land on a standard stream.
    // Close-on-exec keeps it out of programs started meanwhile.
    savedStdout = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    ASSERT_GE(savedStdout, 0);
  }
  void TearDown() override {
    // Repeated here because a failed ASSERT leaves a test early, possibly while descriptor 1 still
    // points elsewhere or is closed.
    dup2(savedStdout, STDOUT_FILENO);
    close(savedStdout);
    std::error_code ec;
    // Most tests create no such file; the error_code overload reports that through ec instead of
    // throwing, and the result is ignored on purpose.
    std::filesystem::permissions(dir + "/locked", std::filesystem::perms::owner_all, ec);
    std::filesystem::remove_all(dir, ec);
  }

  // What one resolution led to, copied out so that it can be compared after the destination is
  // closed. For standard output the expected path is empty.
  struct Resolved {
    bool toStdout = false;
    std::string path;
    std::string outputFilePath;  // as stored back
    std::vector<std::string> log;
  };

  // Resolves the destination for outfile, writes data to it unless it is standard output, and
  // closes it.
  Resolved resolve(const std::string& outfile, const Env& env, std::string_view data = "") {
    Resolved resolved;
    LogCapture capture;
    Config config;
    config.OutputFilePath = outfile;
    FakeEnv fake{env, {}};
    {
      // The inner scope ends the destination before descriptor 1 is restored below. Restoring
      // first would let a standard output destination close the descriptor that was just put back.
      OutputDestination destination = config.OpenOutputWriter(fake.lookup());
      resolved.toStdout = destination.isStandardOutput();
      resolved.path = destination.filePath();
      // Data for standard output is left out because it would end up in the test program's own
      // output.
      if (!resolved.toStdout && !data.empty()) {
        EXPECT_EQ(writeText(destination, data), std::nullopt);
      }
    }
    dup2(savedStdout, STDOUT_FILENO);
    resolved.outputFilePath = config.OutputFilePath;
    resolved.log = capture.messages();
    return resolved;
  }

  // resolve(outfile, {}) in a child that has dropped root as dropRootPrivileges does; the
  // directory is opened to others for it.
  Resolved resolveUnprivileged(const std::string& outfile) {
    // Only toStdout and log come back from the child; path and outputFilePath stay empty here, so
    // callers must not check them. The child reports through a pipe because changes to its memory
    // are invisible to the parent.
    Resolved resolved;
    // mkdtemp makes the directory accessible to its owner alone. Without search permission for
    // others the child would fail on the directory instead of on the file under test.
    EXPECT_EQ(chmod(dir.c_str(), 0755), 0);
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "pipe2";
      return resolved;
    }
    const pid_t child = fork();
    // Each way through this branch ends in _exit, so the child never returns into the test runner
    // or runs its exit handlers. Status 3 means root could not be dropped, 4 that the report could
    // not be written.
    if (child == 0) {
      close(fds[0]);
      if (!dropRootPrivileges())
        _exit(3);
      const Resolved got = resolve(outfile, {});
      // The format is one line for the kind of destination, then one per log message. It relies on
      // messages without line breaks, as a break would split one message in two.
      std::string report = got.toStdout ? "stdout\n" : "file\n";
      for (const std::string& line : got.log)
        report += line + "\n";
      _exit(writeAll(fds[1], report) == 0 ? 0 : 4);
    }
    // The parent must give up its own write end, or the read loop below would never see the end of
    // the pipe once the child has exited.
    close(fds[1]);
    std::string report;
    char buffer[4096];
    // Zero bytes is the end of the pipe and stops the loop; an interrupted read is tried again,
    // and other errors end it with what has arrived so far.
    for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) != 0;) {
      if (n > 0)
        report.append(buffer, static_cast<size_t>(n));
      else if (errno != EINTR)
        break;
    }
    close(fds[0]);
    int status = -1;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    std::vector<std::string> lines;
    // Cuts the report at each newline: \"stdout\\na\\n\" gives \"stdout\" and \"a\". An
    // unterminated rest is dropped.
    for (size_t start = 0, end; (end = report.find('\n', start)) != std::string::npos;
         start = end + 1) {
      lines.push_back(report.substr(start, end - start));
    }
    // A child that failed before reporting leaves no lines, and lines[0] would then be out of
    // bounds. The status check above has already recorded the failure.
    if (lines.empty())
      return resolved;
    resolved.toStdout = lines[0] == "stdout";
    resolved.log.assign(lines.begin() + 1, lines.end());
    return resolved;
  }

  void writeFile(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
  }

  std::string dir;
  int savedStdout = -1;
};

TEST_F(OutputWriterTest, ResolvesTheDestination) {
  const std::string journal = dir + "/journal.md";
  const std::string other = dir + "/other.md";
  writeFile(journal, "");
  writeFile(other, "");
  std::error_code ec;
  std::filesystem::create_symlink(journal, dir + "/link", ec);
  ASSERT_FALSE(ec);
  std::filesystem::create_symlink(dir + "/gone", dir + "/dangling", ec);
  ASSERT_FALSE(ec);
  // The fourth entry uses a file's path as the name of a variable, which sets up the case where
  // one text could be read both ways.
  const Env env = {{"REVIEW_LOG", journal},
                   {"EMPTY_LOG", ""},
                   {"DIR_LOG", dir},
                   {journal, other},
                   {"LINK_LOG", dir + "/link"}};
  const std::string stdoutLine = "Final report will appear in stdout.";
  struct Case {
    std::string outfile;
    bool toStdout;
    std::string path;  // the file opened
    std::string stored;
    std::vector<std::string> log;
  };
  // The log is compared whole and in order, so a row also shows which lines must not appear. A
  // blank name gives standard output silently, an unknown one says so, and a failed open adds its
  // error before that line.
  const Case cases[] = {
      {"", true, "", "", {}},
      {" \t\u00a0\n", true, "", "", {}},
      {"NO_SUCH_NAME", true, "", "NO_SUCH_NAME", {stdoutLine}},
      {dir + "/missing", true, "", dir + "/missing", {stdoutLine}},
      {"REVIEW_LOG",
       false,
       journal,
       "REVIEW_LOG",
       {"Found output path in environment variable: REVIEW_LOG=" + journal,
        "Final report will be appended to " + journal}},
      {" \tREVIEW_LOG\u3000\n",
       false,
       journal,
       "REVIEW_LOG",
       {"Found output path in environment variable: REVIEW_LOG=" + journal,
        "Final report will be appended to " + journal}},
      {"EMPTY_LOG",
       true,
       "",
       "EMPTY_LOG",
       {"Found output path in environment variable: EMPTY_LOG=", stdoutLine}},
      {other, false, other, other, {"Final report will be appended to " + other}},
      // A variable named like the file wins; the name is not tried as a path.
      {journal,
       false,
       other,
       journal,
       {"Found output path in environment variable: " + journal + "=" + other,
        "Final report will be appended to " + other}},
      {"DIR_LOG",
       true,
       "",
       "DIR_LOG",
       {"Found output path in environment variable: DIR_LOG=" + dir,
        "Could not open file for appending: [DIR_LOG] Error: open " + dir + ": is a directory",
        stdoutLine}},
      {"LINK_LOG",
       false,
       dir + "/link",
       "LINK_LOG",
       {"Found output path in environment variable: LINK_LOG=" + dir + "/link",
        "Final report will be appended to " + dir + "/link"}},
      {dir + "/dangling", true, "", dir + "/dangling", {stdoutLine}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(quote(c.outfile));
    const Resolved got = resolve(c.outfile, env);
    EXPECT_EQ(got.toStdout, c.toStdout);
    EXPECT_EQ(got.path, c.path);
    EXPECT_EQ(got.outputFilePath, c.stored);
    EXPECT_EQ(got.log, c.log);
  }
  // Nothing was created on the way.
  EXPECT_FALSE(std::filesystem::exists(dir + "/missing"));
  // Opening the dangling link with file creation on would have made its target, so the target is
  // checked as well as the plain missing name.
  EXPECT_FALSE(std::filesystem::exists(dir + "/gone"));
}

TEST_F(OutputWriterTest, UnwritableFileFallsBackToStdout) {
  const std::string locked = dir + "/locked";
  writeFile(locked, "");
  // Replaces all permission bits, leaving the owner read access and nobody write access, so
  // opening for append fails for any user but root.
  std::filesystem::permissions(locked, std::filesystem::perms::owner_read);
  // Root writes any file: the destination is resolved by a child that has dropped root.
  const Resolved got = resolveUnprivileged(" " + locked);
  EXPECT_TRUE(got.toStdout);
  // The argument had a leading space, yet the messages show the bare path: trimming comes before
  // the open and before the error text is built.
  EXPECT_EQ(got.log,
            (std::vector<std::string>{"Could not open file for appending: [" + locked +
                                          "] Error: open " + locked + ": permission denied",
                                      "Final report will appear in stdout."}));
}

TEST_F(OutputWriterTest, AppendsAndNeverTruncates) {
  const std::string journal = dir + "/journal.md";
  // The old text has no final newline, so the expected result also shows that nothing is inserted
  // between it and the appended data.
  writeFile(journal, "old text");
  const Env env = {{"LOG", journal}};
  EXPECT_FALSE(resolve("LOG", env, "\n\n## first\n").toStdout);
  EXPECT_FALSE(resolve("LOG", env).toStdout);  // opened and closed without writing
  EXPECT_FALSE(resolve(journal, env, "second\n").toStdout);
  EXPECT_EQ(readFile(journal), "old text\n\n## first\nsecond\n");
}

TEST_F(OutputWriterTest, WriteAndCloseReportFailures) {
  // On Linux this device opens and closes normally but fails each write for lack of space, which
  // lets the test see a write error and a successful close separately.
  const int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
  if (full < 0)
    GTEST_SKIP() << "no /dev/full";
  // The Fd takes over the descriptor, so the test does not close full itself.
  OutputDestination file = OutputDestination::appendingTo(Fd(full), "/dev/full");
  const std::optional<Error> error = writeText(file, "x");
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->message, "write /dev/full: no space left on device");
  EXPECT_EQ(file.close(), std::nullopt);
  EXPECT_EQ(file.close(), std::nullopt);  // closes once
  // After the close a write has to come back as an error that still names the path, so the
  // destination keeps its name beyond its descriptor.
  ASSERT_TRUE(writeText(file, "x").has_value());
  EXPECT_EQ(writeText(file, "x")->message, "write /dev/full: bad file descriptor");

  // Standard output names itself /dev/stdout.
  const int fullAgain = open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fullAgain, 0);
  // Puts the full device in the place of descriptor 1; the extra descriptor can then go, since the
  // duplicate stays open on its own.
  dup2(fullAgain, STDOUT_FILENO);
  close(fullAgain);
  {
    OutputDestination out = OutputDestination::standardOutput();
    const std::optional<Error> outError = writeText(out, "x");
    ASSERT_TRUE(outError.has_value());
    EXPECT_EQ(outError->message, "write /dev/stdout: no space left on device");
  }
  // Comes after the inner scope, once the destination has finished with descriptor 1.
  dup2(savedStdout, STDOUT_FILENO);
}

// More pieces than one writev takes, some of them empty: all of them, in order.
TEST_F(OutputWriterTest, WritesManyPiecesInOrder) {
  const std::string journal = dir + "/journal.md";
  writeFile(journal, "old\n");
  std::vector<std::string> texts;
  // Each seventh text is empty, starting with the first: 429 of 3000, which leaves 2571 with
  // content. Linux takes at most 1024 pieces per writev, so three calls are needed even if the
  // empty ones are skipped.
  for (int i = 0; i < 3000; ++i)
    texts.push_back(i % 7 == 0 ? "" : std::to_string(i) + "\n");
  // The views point into texts, which therefore must not change until the write is done.
  const std::vector<std::string_view> pieces(texts.begin(), texts.end());
  std::string want = "old\n";
  for (const std::string& text : texts)
    want += text;
  // Append mode keeps the old line in front; without it the pieces would overwrite the file from
  // its start.
  const int fd = open(journal.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  OutputDestination destination = OutputDestination::appendingTo(Fd(fd), journal);
  EXPECT_EQ(destination.write(pieces), std::nullopt);
  EXPECT_EQ(destination.close(), std::nullopt);
  EXPECT_EQ(readFile(journal), want);
}

TEST_F(OutputWriterTest, MovedDestinationClosesOnce) {
  const std::string journal = dir + "/journal.md";
  writeFile(journal, "");
  const int fd = open(journal.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  OutputDestination first = OutputDestination::appendingTo(Fd(fd), journal);
  OutputDestination second = std::move(first);
  // One mebibyte, 1048576 bytes, so that the size check at the end would expose a write that
  // stopped partway.
  EXPECT_EQ(writeText(second, std::string(1 << 20, 'x')), std::nullopt);
  EXPECT_EQ(second.filePath(), journal);
  EXPECT_EQ(second.close(), std::nullopt);
  // A closed descriptor makes fcntl return -1. The check has to follow the close directly, because
  // the next open in this process could be given the same number.
  EXPECT_EQ(fcntl(fd, F_GETFD), -1);  // closed by second, and only there
  EXPECT_EQ(std::filesystem::file_size(journal), 1u << 20);
}

}  // namespace
}  // namespace sightcheck
