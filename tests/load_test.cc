#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing.h"
#include "tool_child.h"

namespace sightcheck {
namespace {

constexpr int repositoryCount = 1200;
constexpr int rootCount = 4;

// Checks its own descriptors, standard input and signal state before it opens anything, writes
// them to $RECORDS/<pid>, and logs its start and end to $EVENTS. Answers like a git that finds one
// repository in ten not skipped and the status of every 500th failing. Only shell built-ins run,
// except a short sleep in every other call, so that over a thousand calls stay cheap.
constexpr std::string_view fakeGit = R"sh(command=$1
arguments=$*
fds=
for f in /proc/$$/fd/*; do
  n=${f##*/}
  case $n in 0|1|2) continue ;; esac
  [ -e "$f" ] || continue        # the directory listing's own descriptor, closed by now
  [ "$f" -ef "$0" ] && continue  # the shell's own copy of this script
  fds="$fds $n"
done
stdin=other
[ /proc/$$/fd/0 -ef /dev/null ] && stdin=null
# Appends are ordered, so the events file shows which calls overlapped; each call's span is a
# part of its process's life, so the count found there never exceeds the true one.
echo "start $$" >>"$EVENTS"
# pid_max is often 32768, so a busy machine can hand a pid out twice within one run.
record="$RECORDS/$$"
while [ -e "$record" ]; do record="$record+"; done
exec 3>&1 >"$record"
echo "fds$fds"
echo "stdin $stdin"
while read -r key value; do
  case $key in SigIgn:|SigBlk:) echo "$key $value" ;; esac
done < /proc/$$/status
echo "cwd $PWD"
)sh";

constexpr std::string_view fakeGitAnswers = R"sh(echo "argv $arguments"
case $(($$ % 2)) in 0) sleep 0.00$(($$ / 2 % 5 + 1)) ;; esac
name=${PWD##*/}
number=${name#repo}
code=0
case $command in
  config) case $number in *0) code=1 ;; *) echo true >&3 ;; esac ;;
  remote) echo "origin /srv/$name (fetch)" >&3 ;;
  status) case $number in *000|*500) echo "fatal: status failed" >&3; code=128 ;; esac ;;
esac
echo "end $$" >>"$EVENTS"
exit $code
)sh";

std::map<std::string, std::string> parseRecord(const std::string& text) {
  std::map<std::string, std::string> fields;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos)
      end = text.size();
    const std::string line = text.substr(start, end - start);
    const size_t blank = line.find(' ');
    fields[line.substr(0, blank)] = blank == std::string::npos ? "" : line.substr(blank + 1);
    start = end + 1;
  }
  return fields;
}

TEST(LoadTest, OverAThousandRepositoriesThroughTheWholeRun) {
  TempDir temp;
  const std::string bin = makeDirectory(temp / "bin");
  const std::string records = makeDirectory(temp / "records");
  const std::string events = temp / "events";
  writeScript(bin, "git", std::string(fakeGit) + std::string(fakeGitAnswers));
  const std::string gui = writeScript(
      bin, "gui",
      std::string(fakeGit) + "echo \"argv $arguments\"\necho \"end $$\" >>\"$EVENTS\"\n");

  std::string cdpath;
  std::set<std::string> expected;
  std::vector<std::string> failing;
  for (int r = 0; r < rootCount; ++r) {
    const std::string root = makeDirectory(temp / ("root" + std::to_string(r)));
    cdpath += (r == 0 ? "" : ":") + root;
  }
  for (int i = 0; i < repositoryCount; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "repo%04d", i);
    const std::string repo =
        makeDirectory(temp / ("root" + std::to_string(i % rootCount) + "/" + name));
    writeFile(repo + "/.git", "");
    expected.insert(repo);
    if (i % 500 == 0)
      failing.push_back(repo);
  }
  std::sort(failing.begin(), failing.end());

  ToolOptions options;
  options.args = {"-gui", gui};
  options.setEnv = {"PATH=" + bin + ":/usr/bin:/bin", "CDPATH=" + cdpath, "RECORDS=" + records,
                    "EVENTS=" + events};
  options.unsetEnv = {"BRAMBLE_REVIEW_LOG"};
  options.in = Stream::null;
  ToolChild tool(options);
  const int status = tool.wait();
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(reapLeftovers(), 0) << "children outlived the tool";
  EXPECT_EQ(tool.out(), "");

  // Every line whole with its own header; the only bare lines are the blank ones that follow
  // an error line, whose text ends in its own line break.
  const std::regex header(R"(^\d\d:\d\d:\d\d [a-z_]+\.cc:[1-9]\d*: .*$)");
  const std::regex progress(R"(^\d\d:\d\d:\d\d worker\.cc:\d+: \[(.{6})\] (.*)$)");
  const std::string err = tool.err();
  ASSERT_FALSE(err.empty());
  ASSERT_EQ(err.back(), '\n');
  std::multiset<std::string> progressed;
  std::vector<std::string> errorPaths;
  std::vector<std::string> opened;
  bool previousWasError = false;
  size_t lastProgress = 0;
  size_t firstError = std::string::npos;
  const std::vector<std::string> lines = logLines(err);
  for (size_t lineNumber = 0; lineNumber < lines.size(); ++lineNumber) {
    const std::string& line = lines[lineNumber];
    if (line.empty()) {
      EXPECT_TRUE(previousWasError) << "bare line after line " << lineNumber;
      previousWasError = false;
      continue;
    }
    ASSERT_TRUE(std::regex_match(line, header)) << line;
    std::smatch match;
    const std::string message = stripLogHeader(line);
    previousWasError = message.find(" [ERROR] Could not execute [") != std::string::npos;
    if (std::regex_match(line, match, progress)) {
      progressed.insert(match[2]);
      lastProgress = lineNumber;
    } else if (previousWasError) {
      errorPaths.push_back(message.substr(0, message.find(' ')));
      firstError = std::min(firstError, lineNumber);
    } else if (message.rfind("Opening ", 0) == 0) {
      opened.push_back(message.substr(message.rfind(' ') + 1));
    }
  }
  EXPECT_EQ(progressed.size(), expected.size());
  EXPECT_EQ(std::set<std::string>(progressed.begin(), progressed.end()), expected);
  EXPECT_EQ(errorPaths, failing);
  EXPECT_GT(firstError, lastProgress);
  EXPECT_EQ(opened, failing);

  // What each child saw of the tool.
  std::map<std::string, int> probes;  // "cwd first-argument" -> calls
  int gitCalls = 0;
  int guiCalls = 0;
  for (const auto& entry : std::filesystem::directory_iterator(records)) {
    const std::string path = entry.path().string();
    std::map<std::string, std::string> record = parseRecord(readFile(path));
    SCOPED_TRACE(path + ": " + record["argv"] + " in " + record["cwd"]);
    EXPECT_EQ(record["fds"], "") << "descriptors beyond 0, 1 and 2";
    EXPECT_EQ(record["stdin"], "null");
    // glibc's posix_spawn leaves its own two internal signals (32 and 33) ignored; no other.
    EXPECT_EQ(std::stoull(record["SigIgn:"], nullptr, 16) & ~0x180000000ull, 0u)
        << record["SigIgn:"];
    EXPECT_EQ(record["SigBlk:"], "0000000000000000");
    const std::string argv = record["argv"];
    if (argv.rfind(temp.path(), 0) == 0) {
      ++guiCalls;
      continue;
    }
    ++gitCalls;
    ++probes[record["cwd"] + " " + argv.substr(0, argv.find(' '))];
  }
  const int unskipped = repositoryCount / 10;
  EXPECT_EQ(gitCalls, repositoryCount + 4 * unskipped);
  EXPECT_EQ(guiCalls, static_cast<int>(failing.size()));
  for (const auto& [probe, calls] : probes) {
    SCOPED_TRACE(probe);
    EXPECT_EQ(calls, 1);
  }

  std::set<std::string> running;
  size_t mostAlive = 0;
  int ended = 0;
  const std::string log = readFile(events);
  for (size_t start = 0; start < log.size();) {
    const size_t end = log.find('\n', start);
    const std::string line = log.substr(start, end - start);
    start = end + 1;
    const std::string pid = line.substr(line.find(' ') + 1);
    if (line.rfind("start ", 0) == 0) {
      EXPECT_TRUE(running.insert(pid).second) << line;
      mostAlive = std::max(mostAlive, running.size());
    } else {
      EXPECT_EQ(running.erase(pid), 1u) << line;
      ++ended;
    }
  }
  EXPECT_TRUE(running.empty());
  EXPECT_EQ(ended, gitCalls + guiCalls);
  EXPECT_LE(mostAlive, 16u);
  std::printf("most git processes alive at once: %zu\n", mostAlive);
}

// Room for the threads a sanitizer runtime keeps in the tool (ThreadSanitizer's: one or two,
// measured). The plain build needs none; every build gets the same room so that the limits below
// mean the same in each.
constexpr int runtimeThreads = 2;

// The limit counts every process and thread of the tool's real user on the whole machine. Each
// run gets a user that no other process has, and the limit applies only once the tool runs as
// that user, so that neither another process nor the change of user meets it.
TEST(LoadTest, LowProcessLimitForAnUnprivilegedUser) {
  ASSERT_EQ(geteuid(), 0u) << "only root can give the tool a user whose processes alone count";
  TempDir temp;
  ASSERT_EQ(chmod(temp.path().c_str(), 0755), 0);
  // Shell built-ins only, so that no process outlives a call of it. Few repositories: each one
  // in error is opened in the client, with a pause after each.
  const std::string bin = makeDirectory(temp / "bin");
  writeScript(bin, "git",
              "case $1 in\n  config) exit 1 ;;\n  remote) echo 'origin /srv/x (fetch)' ;;\n"
              "  rev-list) echo '>abc' ;;\nesac\n");
  std::vector<std::string> repos;
  for (int i = 0; i < 8; ++i) {
    repos.push_back(makeDirectory(temp / ("repo" + std::to_string(i))));
    writeFile(repos.back() + "/.git", "");
  }

  struct Case {
    int processes;     // RLIMIT_NPROC: processes and threads of the user, the tool's own included
    std::string line;  // a pattern of a line the run logs once, or not at all when optional
    bool optional;
  };
  // The tool and its signal thread take two and the pool needs four more before its first worker,
  // so the first case has no worker, or one when the kernel counts a thread fewer than it might.
  // How many workers the others get depends on how many git calls run meanwhile.
  const std::string refused = "start thread: resource temporarily unavailable";
  const Case cases[] = {
      {3, "(No worker|Only 1 of 16 workers) could be started: " + refused, false},
      {9, "(No worker|Only [1-3] of 16 workers) could be started: " + refused, false},
      {24, "Only ([1-9]|1[0-5]) of 16 workers could be started: " + refused, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.processes);
    ToolOptions options;
    options.args = {"-gui", "/bin/true"};
    options.args.insert(options.args.end(), repos.begin(), repos.end());
    options.unprivileged = true;
    options.wrapper = {"/usr/bin/prlimit",
                       "--nproc=" + std::to_string(c.processes + runtimeThreads), "--"};
    options.setEnv = {"PATH=" + bin + ":/usr/bin:/bin"};
    // LeakSanitizer needs a thread of its own at the exit, which the limit refuses.
    const char* sanitizer = std::getenv("ASAN_OPTIONS");
    options.setEnv.push_back("ASAN_OPTIONS=" + std::string(sanitizer ? sanitizer : "") +
                             ":detect_leaks=0");
    options.unsetEnv = {"BRAMBLE_REVIEW_LOG", "CDPATH"};
    options.in = Stream::null;
    ToolChild tool(options);
    const int status = tool.wait();
    ASSERT_TRUE(WIFEXITED(status)) << status << "\n" << tool.err();
    EXPECT_EQ(WEXITSTATUS(status), 0) << tool.err();
    EXPECT_EQ(reapLeftovers(), 0) << "children outlived the tool";

    const std::string err = tool.err();
    const std::regex line(c.line);
    const std::regex progress(R"(^\[.{6}\] (.*)$)");
    size_t refusals = 0;
    size_t banners = 0;
    std::multiset<std::string> progressed;
    for (const std::string& message : logMessages(err)) {
      std::smatch match;
      if (std::regex_match(message, match, progress))
        progressed.insert(match[1]);
      refusals += std::regex_match(message, line) ? 1 : 0;
      banners += message == "Analyzing 8 git repositories..." ? 1 : 0;
    }
    EXPECT_TRUE(refusals == 1 || (c.optional && refusals == 0)) << err;
    EXPECT_EQ(banners, 1u) << err;
    // Every repository has its line, whatever its probes could do under the limit.
    EXPECT_EQ(progressed, std::multiset<std::string>(repos.begin(), repos.end())) << err;
  }
}

}  // namespace
}  // namespace sightcheck
