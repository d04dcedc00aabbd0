/*
 * Tests path joining, repository discovery, command execution and line reading against real
 * directories, scripts and descriptors in temporary locations. The discovery tests share one
 * directory tree and compare a scan of roots, which cleans paths and reports the children that are
 * repositories, with a filter that returns explicit paths as spelled. Checks that must change the
 * working directory or drop privileges run in a forked child and report through its exit status
 * and stderr. The execution tests compare output and error text exactly, so wording and order are
 * part of what they hold fixed.
 */
#include "io.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fd.h"
#include "process.h"
#include "process_fixtures.h"
#include "testing.h"
#include "text.h"

namespace sightcheck {
namespace {

using Paths = std::vector<std::string>;

// Child paths are joined and cleaned without looking at the disk.
TEST(ChildPath, JoinsAndCleansLexically) {
  struct Case {
    std::string_view dir, name, want;
  };
  // A ".." cancels the element before it, is dropped at the top of an absolute path, and stays
  // when a relative path has nothing left to cancel. For "a/../.." with "b", the first ".."
  // removes "a", the second remains, and the result is "../b". Blanks and "..." are ordinary
  // names.
  const Case cases[] = {
      {"/src/", "a", "/src/a"},
      {"/src//", "a", "/src/a"},
      {"./", "a", "a"},
      {"/", "usr", "/usr"},
      {"..", "a", "../a"},
      {"../..", "a", "../../a"},
      {"/..", "a", "/a"},
      {"/../..", "a", "/a"},
      {"a/../..", "b", "../b"},
      {"src/./x/..", "a", "src/a"},
      {" /src", "a", " /src/a"},
      {"...", "a", ".../a"},
      {"/src", ".", "/src"},
      {"/src", "..", "/"},
      {".", "..", ".."},
      {"a", "..", "."},
      {"", "", "/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.dir) + " + " + std::string(c.name));
    EXPECT_EQ(joinPath(c.dir, c.name), c.want);
  }
}

// Builds a tree with repositories next to near misses, so that one expected list checks both what
// a scan reports and what it leaves out. A new entry directly under root may change the
// expectations of several tests.
class DiscoveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* repo : {"B", "a", "a-b", "ab", "a/inner"})
      makeDirectory(root + "/" + repo + "/.git");
    makeDirectory(root + "/plain/deep/.git");  // below a child: never looked at
    makeDirectory(root + "/gitfile");
    // A .git that is a regular file marks a repository just as a directory does, so gitfile
    // appears in the expected results.
    writeFile(root + "/gitfile/.git", "gitdir: /elsewhere\n");
    makeDirectory(root + "/dangling");
    // The link's target doesn't exist, so .git is present as a name but can't be followed; neither
    // the scan nor the filter accepts this directory.
    ASSERT_EQ(symlink((tmp / "nowhere").c_str(), (root + "/dangling/.git").c_str()), 0);
    // Scans and explicit paths differ here: a scan of root leaves the link out, while the filter
    // keeps it when it is named directly.
    ASSERT_EQ(symlink((root + "/a").c_str(), (root + "/link").c_str()), 0);
    writeFile(root + "/regular", "");
  }

  // What a scan of root finds, under the given spelling of root.
  Paths found(const std::string& spelling) const {
    // The order is by byte value and is compared exactly: "B" comes before "a", and "a-b" before
    // "ab" because '-' sorts below 'b'.
    return {spelling + "/B", spelling + "/a", spelling + "/a-b", spelling + "/ab",
            spelling + "/gitfile"};
  }

  TempDir tmp;
  // Must stay declared after tmp, since members are initialized in declaration order and this
  // initializer uses tmp.
  std::string root = makeDirectory(tmp / "root");
};

TEST_F(DiscoveryTest, ScansTheChildrenOfEachRoot) {
  const std::string missing = tmp / "missing";
  const std::string fifo = tmp / "fifo";
  // Nothing ever opens the other end, so a scan that opened this FIFO for reading in the ordinary
  // blocking way would hang instead of failing.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string failed = "Couldn't resolve path (skipping): ";
  struct Case {
    std::string name;
    Paths roots;
    Paths want;
    std::vector<std::string> logged;
  };
  const Case cases[] = {
      {"plain root", {root}, found(root), {}},
      {"trailing slash", {root + "/"}, found(root), {}},
      {"dot elements", {root + "//./"}, found(root), {}},
      {"dot-dot element", {root + "/plain/.."}, found(root), {}},
      {"root twice",
       {root, root},
       [&] {
         // Repeated roots are not merged: the five repositories are expected twice, ten paths in
         // all, one complete scan after the other.
         Paths twice = found(root);
         for (const std::string& p : found(root))
           twice.push_back(p);
         return twice;
       }(),
       {}},
      {"a repository as root", {root + "/a"}, {root + "/a/inner"}, {}},
      {"skipped silently", {".", "", " ", "\t\n", "\xc2\xa0", "\xc2\x85"}, {}, {}},
      {"missing root, others still scanned",
       {missing, root + "/a"},
       {root + "/a/inner"},
       {failed + "open " + missing + ": no such file or directory"}},
      {"leading blank kept",
       {" " + root},
       {},
       {failed + "open  " + root + ": no such file or directory"}},
      {"file as root", {root + "/regular"}, {}, {failed + "readdirent: not a directory"}},
      {"FIFO as root", {fifo}, {}, {failed + "readdirent: not a directory"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    EXPECT_EQ(collectGitRepositories(c.roots), c.want);
    EXPECT_EQ(log.messages(), c.logged);
  }
}

TEST_F(DiscoveryTest, ExplicitPathsAreKeptAsGiven) {
  struct Case {
    std::string name;
    Paths paths;
    Paths want;
  };
  const Case cases[] = {
      {"repository", {root + "/a"}, {root + "/a"}},
      {"link to a repository", {root + "/link"}, {root + "/link"}},
      {".git as a file", {root + "/gitfile"}, {root + "/gitfile"}},
      {"dangling .git", {root + "/dangling"}, {}},
      {"dropped",
       {root + "/regular", root + "/plain", root + "/missing", root + "/B/.git/nothing"},
       {}},
      {"twice", {root + "/a", root + "/B", root + "/a"}, {root + "/a", root + "/B", root + "/a"}},
      {"not cleaned", {root + "//a/./", root + "/B/"}, {root + "//a/./", root + "/B/"}},
      {"the root itself is no repository", {root}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    EXPECT_EQ(filterGitRepositories(c.paths), c.want);
    // Even the path that doesn't exist is dropped without a message.
    EXPECT_EQ(log.messages(), std::vector<std::string>{});
  }
}

// Relative roots and paths hang on the working directory: the forked death-test child changes
// it, this process never does.
TEST_F(DiscoveryTest, RelativeRootsGiveRelativeChildPaths) {
  // The fast style forks and runs the check directly in the child, which therefore sees the tree
  // this process has already built.
  GTEST_FLAG_SET(death_test_style, "fast");
  const auto check = [&] {
    std::string failures;
    const auto expect = [&](const Paths& got, const Paths& want) {
      // A failed expectation recorded in the child would not reach the parent's results, so
      // mismatches are gathered as text and turned into exit status 1.
      if (got != want) {
        for (const std::string& p : got)
          failures += "[" + p + "]";
        failures += " is not what was expected\n";
      }
    };
    if (chdir(root.c_str()) != 0)
      _exit(2);
    expect(collectGitRepositories({"./"}), {"B", "a", "a-b", "ab", "gitfile"});
    expect(collectGitRepositories({"./a/"}), {"a/inner"});
    // The working directory is already root, so this enters root/plain, and ".." then names root
    // again; the results keep the "../" prefix.
    if (chdir("plain") != 0)
      _exit(2);
    expect(collectGitRepositories({".."}), {"../B", "../a", "../a-b", "../ab", "../gitfile"});
    if (chdir("../a") != 0)
      _exit(2);
    expect(filterGitRepositories({".", "./", "inner"}), {".", "./", "inner"});
    fputs(failures.c_str(), stderr);
    _exit(failures.empty() ? 0 : 1);
  };
  EXPECT_EXIT(check(), ::testing::ExitedWithCode(0), "");
}

// A path the user named that cannot be examined is said, not dropped unseen.
TEST_F(DiscoveryTest, ExplicitPathThatCannotBeExaminedIsLogged) {
  LogCapture log;
  // Here a regular file stands where a directory is needed, which gives "not a directory" and is
  // logged, unlike a path that is merely missing.
  EXPECT_EQ(filterGitRepositories({root + "/regular/x", root + "/a"}), Paths{root + "/a"});
  EXPECT_EQ(log.messages(), std::vector<std::string>{"Couldn't resolve path (skipping): stat " +
                                                     root + "/regular/x: not a directory"});
}

// Mode bits bind only a user without privileges: as root, the check runs in a forked child that
// has dropped root.
TEST_F(DiscoveryTest, UnreadableEntriesAndRepositories) {
  GTEST_FLAG_SET(death_test_style, "fast");
  // After root is dropped, the child may no longer own this directory and still needs search
  // permission on it to reach the entries below.
  ASSERT_EQ(chmod(tmp.path().c_str(), 0755), 0);
  // Listable but not searchable: the entries' status cannot be had.
  const std::string closed = makeDirectory(tmp / "closed");
  makeDirectory(closed + "/x");
  ASSERT_EQ(chmod(closed.c_str(), 0444), 0);
  // A child whose .git cannot be examined counts: the probes will say what is wrong.
  const std::string locked = makeDirectory(tmp / "open/locked");
  // With mode 0, looking up .git inside fails for lack of permission rather than as missing,
  // although no .git was made there.
  ASSERT_EQ(chmod(locked.c_str(), 0), 0);
  const auto check = [&] {
    LogCapture log;
    if (!dropRootPrivileges())
      _exit(3);
    const Paths found = collectGitRepositories({closed, tmp / "open"});
    const std::vector<std::string> logged = log.messages();
    const std::vector<std::string> want = {"Couldn't resolve path (skipping): lstat " + closed +
                                           "/x: permission denied"};
    for (const std::string& path : found)
      fprintf(stderr, "found %s\n", path.c_str());
    for (const std::string& line : logged)
      fprintf(stderr, "logged %s\n", line.c_str());
    _exit(found == Paths{locked} && logged == want ? 0 : 1);
  };
  EXPECT_EXIT(check(), ::testing::ExitedWithCode(0), "");
}

// Resolves symbolic links so that the result can match what "pwd -P" prints when the temporary
// directory lies behind one; returns the path unchanged if it can't be resolved.
std::string realPath(const std::string& path) {
  char buffer[PATH_MAX];
  return realpath(path.c_str(), buffer) != nullptr ? std::string(buffer) : path;
}

TEST(Execute, SplitsAtWhiteSpaceWithoutAShell) {
  TempDir tmp;
  const std::string script =
      writeScript(tmp.path(), "args", "for a; do printf '[%s]' \"$a\"; done\necho\npwd -P");
  // Quotes, "$HOME", "*" and ";" must arrive literally: 'a b' becomes the two arguments "'a" and
  // "b'", and the line feed before ";" separates like a blank.
  const Executed result =
      execute(tmp.path(), "\t " + script + "  $HOME\xc2\xa0'a b'\xe2\x80\x83*\n;\n");
  EXPECT_FALSE(result.error);
  EXPECT_EQ(result.output, "[$HOME]['a][b'][*][;]\n" + realPath(tmp.path()) + "\n");
}

TEST(Execute, EmptyDirectoryIsOurs) {
  TempDir tmp;
  const std::string script = writeScript(tmp.path(), "where", "pwd -P");
  EXPECT_EQ(execute("", script).output, realPath(currentDirectory()) + "\n");
}

TEST(Execute, ErrorTexts) {
  TempDir tmp;
  const std::string plain = writeFile(tmp / "plain", "#!/bin/sh\n", 0644);
  const std::string script = writeScript(tmp.path(), "fail", "echo failing >&2\nexit 2");
  struct Case {
    std::string dir, command, output, error;
  };
  // The cases fail at successive stages: program lookup, exec of a file without execute
  // permission, change of directory, and the program's own exit. The last one also shows that
  // stderr text lands in output.
  const Case cases[] = {
      {"", "nosuchprog-sightcheck --flag", "",
       "exec: \"nosuchprog-sightcheck\": executable file not found in $PATH"},
      {"", plain, "", "fork/exec " + plain + ": permission denied"},
      {tmp / "gone", script, "", "chdir " + tmp / "gone" + ": no such file or directory"},
      {"", script, "failing\n", "exit status 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    const Executed result = execute(c.dir, c.command);
    EXPECT_EQ(result.output, c.output);
    ASSERT_TRUE(result.error);
    EXPECT_EQ(result.error->message, c.error);
  }
}

TEST(Execute, ManyThreadsEachGetTheirOwnOutput) {
  TempDir tmp;
  const std::string script = writeScript(
      tmp.path(), "echoes", "for i in 1 2 3; do echo \"$1.$i\"; echo \"$1.$i\" >&2; done");
  constexpr int threads = 16;
  std::vector<Executed> results(threads);
  // Holds the workers until all sixteen are running, so that their calls to execute overlap.
  std::latch start(threads);
  {
    std::vector<std::jthread> workers;
    for (int i = 0; i < threads; ++i) {
      workers.emplace_back([&, i] {
        start.arrive_and_wait();
        // The vector has its full size before the threads start and each worker writes its own
        // element, so no lock is needed. The jthreads join at the end of the enclosing block,
        // before the results are read.
        results[static_cast<size_t>(i)] = execute(tmp.path(), script + " " + std::to_string(i));
      });
    }
  }
  for (int i = 0; i < threads; ++i) {
    SCOPED_TRACE(i);
    const std::string n = std::to_string(i);
    std::string want;
    // The script writes every line to stdout and stderr alike, so the order within a pair doesn't
    // matter. For n = 3 the text is "3.1" twice, "3.2" twice, then "3.3" twice.
    for (const char* k : {".1\n", ".2\n", ".3\n"})
      want += n + k + n + k;
    EXPECT_EQ(results[static_cast<size_t>(i)].output, want);
    EXPECT_FALSE(results[static_cast<size_t>(i)].error);
  }
}

// The line reader reads the descriptor it is given and leaves what follows the line on it.
TEST(AwaitLine, TakesOneLineFromTheGivenDescriptor) {
  struct Case {
    std::string name, input, rest;
  };
  // Reading also ends at end of file, and after 65536 bytes without a line feed: in the last case
  // the x's are consumed and "y\n" remains.
  const Case cases[] = {
      {"two lines", "first\nsecond\n", "second\n"},
      {"a bare ENTER", "\nrest", "rest"},
      {"an unfinished line", "tail", ""},
      {"over-long line", std::string(65536, 'x') + "y\n", "y\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TempDir tmp;
    const int fd = open(writeFile(tmp / "input", c.input).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const Fd input(fd);
    awaitLine(input.get());
    std::string rest;
    // Continues from the descriptor's current offset, so any byte awaitLine had read beyond its
    // line would be absent from rest.
    EXPECT_EQ(readAll(input.get(), rest), 0);
    EXPECT_EQ(rest, c.rest);
  }
}

}  // namespace
}  // namespace sightcheck
