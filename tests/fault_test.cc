#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "http_stub.h"
#include "process_fixtures.h"
#include "testing.h"
#include "tool_child.h"

namespace sightcheck {
namespace {

// Answers the five probes of one repository: not skipped, a remote that goes into the journal,
// and the given bodies for status, fetch and rev-list.
std::string fakeGit(std::string_view status, std::string_view fetch, std::string_view revList) {
  std::string body = "case $1 in\n  config) exit 1 ;;\n";
  body += "  remote) echo 'origin https://example.invalid/bramblecote/x.git (fetch)' ;;\n";
  body += "  status)\n" + std::string(status) + "\n  ;;\n";
  body += "  fetch)\n" + std::string(fetch) + "\n  ;;\n";
  body += "  rev-list)\n" + std::string(revList) + "\n  ;;\nesac\n";
  return body;
}

// The review log entry around the journal text of one repository; the date is matched apart.
bool isEntry(const std::string& written, const std::string& text) {
  static const std::regex head(R"(^\n\n## \d{4}-\d\d-\d\d\n\n)");
  return written.size() == 17 + text.size() + 1 && std::regex_search(written.substr(0, 17), head) &&
         written.compare(17, text.size(), text) == 0 && written.back() == '\n';
}

bool hasMessage(const std::string& err, const std::string& message) {
  for (const std::string& line : logMessages(err)) {
    if (line == message)
      return true;
  }
  return false;
}

class FaultTest : public ::testing::Test {
 protected:
  // A directory that discovery takes for a repository.
  std::string repository(const std::string& path) {
    makeDirectory(path);
    writeFile(path + "/.git", "");
    return path;
  }

  ToolOptions options(std::vector<std::string> args) {
    ToolOptions o;
    o.args = {"-gui", "/bin/true"};
    o.args.insert(o.args.end(), args.begin(), args.end());
    o.setEnv = {"PATH=" + bin + ":/usr/bin:/bin"};
    o.unsetEnv = {"BRAMBLE_REVIEW_LOG", "CDPATH"};
    o.in = Stream::null;
    return o;
  }

  // What a run that a signal stopped left to check.
  struct Stopped {
    std::vector<std::string> pids;  // what the run announced before the signal
    std::string logAfter;           // standard error written after the signal was sent
  };
  // Brings a run to where the signal is to find it, keeping the pids the run announced on the
  // way; it may name another process than the started one to signal (the tool itself, behind a
  // wrapper).
  using Reach = std::function<void(ToolChild& tool, std::vector<std::string>& pids, pid_t& target)>;

  // Starts the tool with o; reach brings the run to where the signal is to find it. The signal
  // goes to the tool, or to its whole process group as a terminal sends it, and the tool must end
  // by it. onTerminal: the tool runs under script(1), which writes the log to its own output and
  // reports the signal that ended the tool as 128 plus its number.
  void stopRun(const ToolOptions& o, const Reach& reach, int signal, bool wholeGroup,
               bool onTerminal, Stopped& stopped) {
    ToolChild tool(o);
    const auto log = [&tool, onTerminal] { return onTerminal ? tool.out() : tool.err(); };
    pid_t target = tool.pid();
    ASSERT_NO_FATAL_FAILURE(reach(tool, stopped.pids, target));
    const std::string before = log();
    ASSERT_EQ(kill(wholeGroup ? -target : target, signal), 0);
    const int status = tool.wait();
    if (onTerminal) {
      ASSERT_TRUE(WIFEXITED(status)) << status << "\n" << log();
      EXPECT_EQ(WEXITSTATUS(status), 128 + signal) << log();
    } else {
      ASSERT_TRUE(WIFSIGNALED(status)) << status << "\n" << log();
      EXPECT_EQ(WTERMSIG(status), signal);
    }
    stopped.logAfter = log().substr(before.size());
  }

  TempDir temp;
  std::string bin = makeDirectory(temp / "bin");
};

TEST_F(FaultTest, FailedProbesAreReportedAndTheRunGoesOn) {
  struct Case {
    std::string name;
    std::string git;  // empty: no git anywhere on PATH
    std::string reason;
  };
  const std::string notFound = R"(exec: "git": executable file not found in $PATH)";
  const Case cases[] = {
      {"missing", "", notFound},
      {"killed", fakeGit("kill -KILL $$", "kill -KILL $$", "kill -KILL $$"), "signal: killed"},
      {"crashed", fakeGit("kill -SEGV $$", "kill -SEGV $$", "kill -SEGV $$"),
       "signal: segmentation fault"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = makeDirectory(temp / c.name);
    const std::string path = makeDirectory(dir + "/bin");
    if (!c.git.empty())
      writeScript(path, "git", c.git);
    const std::string repo = repository(dir + "/repo");
    ToolOptions o = options({repo});
    o.setEnv = {"PATH=" + path};
    ToolChild tool(o);
    const int status = tool.wait();
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    const std::string err = tool.err();
    EXPECT_TRUE(hasMessage(err, "[!     ] " + repo)) << err;
    for (const char* command : {"git status --porcelain -uall", "git fetch",
                                "git rev-list --left-right master...origin/master"}) {
      EXPECT_TRUE(
          hasMessage(err, repo + " [ERROR] Could not execute [" + command + "]: " + c.reason))
          << command << "\n"
          << err;
    }
    EXPECT_TRUE(hasMessage(err, "Repositories with git errors: 1")) << err;
    EXPECT_EQ(reapLeftovers(), 0);
  }
}

// Output far beyond a pipe's capacity, and output and errors written in turn, reach the entry
// whole and in order.
TEST_F(FaultTest, FetchOutputReachesTheEntryWhole) {
  struct Case {
    std::string name;
    std::string fetch;
    std::function<std::string()> expected;
  };
  const Case cases[] = {
      {"huge", "seq 1 3000000; echo a..b",
       [] {
         std::string text;
         text.reserve(21000000);
         for (int i = 1; i <= 3000000; ++i)
           text += std::to_string(i) + "\n";
         return text + "a..b\n";
       }},
      {"interleaved",
       "i=0; while [ $i -lt 3000 ]; do echo out $i; echo err $i >&2; i=$((i+1)); done; echo a..b",
       [] {
         std::string text;
         for (int i = 0; i < 3000; ++i)
           text += "out " + std::to_string(i) + "\nerr " + std::to_string(i) + "\n";
         return text + "a..b\n";
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeScript(bin, "git", fakeGit("", c.fetch, ""));
    const std::string repo = repository(temp / c.name);
    ToolChild tool(options({repo}));
    const int status = tool.wait();
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    const std::string out = tool.out();
    EXPECT_TRUE(isEntry(out, c.expected()))
        << out.size() << " bytes: " << out.substr(0, 200) << "..."
        << out.substr(out.size() > 200 ? out.size() - 200 : 0);
    EXPECT_TRUE(hasMessage(tool.err(), "[    F ] " + repo));
  }
}

TEST_F(FaultTest, RootsThatCannotBeListed) {
  struct Case {
    std::string name;
    std::function<void(const std::string&)> make;
    std::string error;  // after "Couldn't resolve path (skipping): "; ROOT stands for the root
  };
  const Case cases[] = {
      {"file", [](const std::string& p) { writeFile(p, "x"); }, "readdirent: not a directory"},
      {"fifo", [](const std::string& p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); },
       "readdirent: not a directory"},
      {"dangling", [](const std::string& p) { ASSERT_EQ(symlink("nowhere", p.c_str()), 0); },
       "open ROOT: no such file or directory"},
      {"missing", [](const std::string&) {}, "open ROOT: no such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string root = temp / c.name;
    c.make(root);
    const std::string good = makeDirectory(temp / (c.name + "-good"));
    repository(good + "/repo");
    writeScript(bin, "git", "echo true\n");
    ToolOptions o = options({});
    o.setEnv.push_back("CDPATH=" + root + ":" + good);
    ToolChild tool(o);
    const int status = tool.wait();
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    std::string error = c.error;
    if (const size_t at = error.find("ROOT"); at != std::string::npos)
      error.replace(at, 4, root);
    const std::string err = tool.err();
    EXPECT_TRUE(hasMessage(err, "Couldn't resolve path (skipping): " + error)) << err;
    // The next root is still scanned.
    EXPECT_TRUE(hasMessage(err, "Analyzing 1 git repositories...")) << err;
    EXPECT_TRUE(hasMessage(err, "[     S] " + good + "/repo")) << err;
  }
}

TEST_F(FaultTest, UnreadableRoot) {
  // Root reads any directory, so the tool runs as a user that mode bits bind; only the root
  // itself may deny it, as the readable root beside it shows.
  ASSERT_EQ(chmod(temp.path().c_str(), 0755), 0);
  ToolOptions o = options({});
  o.unprivileged = true;
  const std::string root = makeDirectory(temp / "locked");
  repository(root + "/repo");
  const std::string readable = makeDirectory(temp / "readable");
  repository(readable + "/repo");
  writeScript(bin, "git", "echo true\n");
  ASSERT_EQ(chmod(root.c_str(), 0), 0);
  o.setEnv.push_back("CDPATH=" + root + ":" + readable);
  ToolChild tool(o);
  const int status = tool.wait();
  chmod(root.c_str(), 0755);
  ASSERT_TRUE(WIFEXITED(status)) << status << tool.err();
  EXPECT_EQ(WEXITSTATUS(status), 0);
  const std::string err = tool.err();
  EXPECT_TRUE(
      hasMessage(err, "Couldn't resolve path (skipping): open " + root + ": permission denied"))
      << err;
  EXPECT_TRUE(hasMessage(err, "[     S] " + readable + "/repo")) << err;
}

TEST_F(FaultTest, RootWithTenThousandEntries) {
  const std::string root = makeDirectory(temp / "big");
  std::vector<std::string> repos;
  for (int i = 0; i < 10000; ++i) {
    const std::string entry = root + "/e" + std::to_string(i);
    if (i % 1000 == 7) {
      repos.push_back(repository(entry));
    } else if (i % 10 == 0) {
      makeDirectory(entry);
    } else {
      close(open(entry.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    }
  }
  writeScript(bin, "git", "echo true\n");
  ToolOptions o = options({});
  o.setEnv.push_back("CDPATH=" + root);
  ToolChild tool(o);
  const int status = tool.wait();
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  const std::string err = tool.err();
  EXPECT_TRUE(hasMessage(err, "Analyzing 10 git repositories...")) << err;
  for (const std::string& repo : repos)
    EXPECT_TRUE(hasMessage(err, "[     S] " + repo)) << repo;
}

// Each git runs in its own repository whatever the name holds; the progress line shows it as is.
TEST_F(FaultTest, AwkwardNames) {
  const std::string root = makeDirectory(temp / "root");
  const std::vector<std::string> names = {"with blank", " leading",    "tab\there",
                                          "new\nline",  "bad\xff\xfe", "trailing "};
  writeScript(bin, "git", ": >probed\necho true\n");
  for (const std::string& name : names)
    repository(root + "/" + name);
  ToolOptions o = options({});
  o.setEnv.push_back("CDPATH=" + root);
  ToolChild tool(o);
  const int status = tool.wait();
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  const std::string err = tool.err();
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    EXPECT_NE(err.find("[     S] " + root + "/" + name + "\n"), std::string::npos) << err;
    struct stat info {};
    EXPECT_EQ(stat((root + "/" + name + "/probed").c_str(), &info), 0);
  }
}

// The standard descriptors as the tool may find them: closed at the start (it reopens them on
// the null device before it opens anything), or a pipe whose reader is gone.
TEST_F(FaultTest, StandardDescriptors) {
  struct Case {
    std::string name;
    Stream in, out, err;
    bool journal;
    std::string logged;  // a message expected on standard error (Stream::file only)
  };
  const Case cases[] = {
      {"stdin closed", Stream::closed, Stream::file, Stream::file, false, ""},
      {"stdout closed", Stream::null, Stream::closed, Stream::file, false, ""},
      {"stdout a broken pipe", Stream::null, Stream::pipe, Stream::file, false,
       "Could not write code review log entry: write /dev/stdout: broken pipe"},
      {"stdin closed, journal", Stream::closed, Stream::file, Stream::file, true, ""},
      {"stdout closed, journal", Stream::null, Stream::closed, Stream::file, true, ""},
      {"stderr closed, journal", Stream::null, Stream::file, Stream::closed, true, ""},
      {"all closed, journal", Stream::closed, Stream::closed, Stream::closed, true, ""},
      {"stderr a broken pipe, journal", Stream::null, Stream::file, Stream::pipe, true, ""},
  };
  writeScript(bin, "git", fakeGit("", "echo a..b", ""));
  const std::string repo = repository(temp / "repo");
  const std::string entryText = "a..b\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string journal = writeFile(temp / "journal", "old\n");
    ToolOptions o = options({repo});
    o.in = c.in;
    o.out = c.out;
    o.err = c.err;
    if (c.journal)
      o.setEnv.push_back("BRAMBLE_REVIEW_LOG=" + journal);
    ToolChild tool(o);
    const int status = tool.wait();
    ASSERT_TRUE(WIFEXITED(status)) << status << tool.err();
    EXPECT_EQ(WEXITSTATUS(status), 0);
    const std::string written = readFile(journal);
    if (c.journal) {
      // Nothing but the entry: no log line found the journal under a standard number.
      ASSERT_EQ(written.substr(0, 4), "old\n");
      EXPECT_TRUE(isEntry(written.substr(4), entryText)) << written;
    } else {
      EXPECT_EQ(written, "old\n");
    }
    if (c.out == Stream::file) {
      if (c.journal) {
        EXPECT_EQ(tool.out(), "");
      } else {
        EXPECT_TRUE(isEntry(tool.out(), entryText)) << tool.out();
      }
    }
    if (c.err == Stream::file) {
      EXPECT_TRUE(hasMessage(tool.err(), "[    F ] " + repo)) << tool.err();
      if (!c.logged.empty()) {
        EXPECT_TRUE(hasMessage(tool.err(), c.logged)) << tool.err();
      }
    }
  }
}

// An interrupt of the process group or a signal to the tool alone, while git runs, while the GUI
// runs or at the first prompt: the tool dies by that signal, takes its children with it and
// leaves the journal as it was.
TEST_F(FaultTest, SignalsEndTheToolAndItsChildren) {
  // churn: many short git calls, signalled half-way while workers keep spawning.
  enum class Phase { analysis, churn, gui, prompt };
  struct Case {
    std::string name;
    Phase phase;
    int signal;
    bool wholeGroup;  // as the terminal does; else to the tool alone
  };
  const Case cases[] = {
      {"interrupt during analysis", Phase::analysis, SIGINT, true},
      {"terminate during analysis", Phase::analysis, SIGTERM, false},
      {"hang up during analysis", Phase::analysis, SIGHUP, false},
      {"interrupt amid many spawns", Phase::churn, SIGINT, true},
      {"terminate amid many spawns", Phase::churn, SIGTERM, false},
      {"interrupt in the GUI", Phase::gui, SIGINT, true},
      {"terminate in the GUI", Phase::gui, SIGTERM, false},
      {"interrupt at the prompt", Phase::prompt, SIGINT, true},
      {"terminate at the prompt", Phase::prompt, SIGTERM, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t repoCount = c.phase == Phase::churn ? 200 : 3;
    const std::string dir = makeDirectory(temp / c.name);
    Fifo ready(dir + "/ready");
    const std::string journal = writeFile(dir + "/journal", "old\n");
    struct stat before {};
    ASSERT_EQ(stat(journal.c_str(), &before), 0);
    const std::string hang = "echo $$ >\"$READY\"; exec sleep 600";
    const std::string path = makeDirectory(dir + "/bin");
    std::string git = fakeGit("", "echo a..b", "");
    if (c.phase == Phase::analysis)
      git = "case $1 in config) " + hang + " ;; esac\n";
    if (c.phase == Phase::churn)
      git = "case $1$PWD in status*/repo100) echo $$ >\"$READY\" ;; esac\n";
    writeScript(path, "git", git);
    const std::string gui = writeScript(path, "gui", hang);
    std::vector<std::string> repos;
    for (size_t i = 0; i < repoCount; ++i)
      repos.push_back(repository(dir + "/repo" + std::to_string(i)));

    ToolOptions o = options(repos);
    o.args[1] = gui;
    o.setEnv = {"PATH=" + path + ":/usr/bin:/bin", "READY=" + ready.path(),
                "BRAMBLE_REVIEW_LOG=" + journal};
    o.in = Stream::pipe;
    const Reach reach = [&](ToolChild& tool, std::vector<std::string>& pids, pid_t&) {
      if (c.phase == Phase::analysis) {
        pids = ready.readLines(repoCount);
      } else if (c.phase == Phase::churn) {
        ready.readLines(1);
      } else {
        ASSERT_TRUE(tool.waitForErr("Press <ENTER> to initiate the review process"));
        if (c.phase == Phase::gui) {
          tool.writeInput("\n");
          pids = ready.readLines(1);
        }
      }
    };
    Stopped stopped;
    ASSERT_NO_FATAL_FAILURE(stopRun(o, reach, c.signal, c.wholeGroup, false, stopped));
    for (const std::string& pid : stopped.pids)
      EXPECT_TRUE(processGone(std::stoi(pid))) << "child " << pid << " outlived the tool";
    EXPECT_EQ(reapLeftovers(), 0) << "children outlived the tool";
    struct stat after {};
    ASSERT_EQ(stat(journal.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(readFile(journal), "old\n");
  }
}

// One "SigBlk:" or "SigIgn:" mask of a /proc status text, as a set of bits (signal N is bit N-1);
// glibc's two internal signals are left out, as every glibc program sets them up itself.
unsigned long long signalMask(const std::string& status, const std::string& field) {
  const size_t at = status.find(field + ":\t");
  if (at == std::string::npos)
    return ~0ull;
  const unsigned long long internal = 3ull << 31;
  return std::stoull(status.substr(at + field.size() + 2, 16), nullptr, 16) & ~internal;
}

unsigned long long bit(int signal) {
  return 1ull << (signal - 1);
}

// Started by a parent that ignores SIGCHLD, SIGHUP and SIGINT and blocks SIGUSR1: the run works,
// HUP and INT stop nothing, and git sees the signals as the tool's caller left them, not as the
// tool uses them (it ignores SIGPIPE and blocks its stop signals).
TEST_F(FaultTest, SignalsAsTheCallerLeftThem) {
  const std::string dir = makeDirectory(temp / "inherited");
  Fifo ready(dir + "/ready");
  Fifo go(dir + "/go");
  const std::string seen = dir + "/seen";
  // Not a shell script: the shell empties its signal mask as it starts.
  writeFile(
      bin + "/git",
      "#!/usr/bin/perl\n"
      "exit 1 if $ARGV[0] eq 'config';\n"
      "print \"origin https://example.invalid/bramblecote/x.git (fetch)\\n\" if $ARGV[0] eq 'remote';\n"
      "print \"a..b\\n\" if $ARGV[0] eq 'fetch';\n"
      "exit 0 if $ARGV[0] ne 'status';\n"
      "open(my $in, '<', '/proc/self/status') or die; local $/; my $text = <$in>;\n"
      "open(my $out, '>', $ENV{SEEN}) or die; print $out $text; close $out;\n"
      "open(my $ready, '>', $ENV{READY}) or die; print $ready \"$$\\n\"; close $ready;\n"
      "open(my $go, '<', $ENV{GO}) or die; $/ = \"\\n\"; my $line = <$go>;\n",
      0755);
  const std::string repo = repository(dir + "/repo");
  ToolOptions o = options({repo});
  o.wrapper = {"/usr/bin/env", "--ignore-signal=CHLD,HUP,INT", "--block-signal=USR1"};
  o.setEnv.insert(o.setEnv.end(), {"READY=" + ready.path(), "GO=" + go.path(), "SEEN=" + seen});
  ToolChild tool(o);
  ASSERT_EQ(ready.readLines(1).size(), 1u);

  // Ignored when the tool started, so they stop nothing: a stop would end the tool by the
  // signal. (Whether one shows as pending for a moment depends on which thread blocks all signals
  // while it starts another, so only the outcome is checked.)
  ASSERT_EQ(kill(tool.pid(), SIGHUP), 0);
  ASSERT_EQ(kill(tool.pid(), SIGINT), 0);
  go.write("\n");

  const int status = tool.wait();
  ASSERT_TRUE(WIFEXITED(status)) << status << "\n" << tool.err();
  EXPECT_EQ(WEXITSTATUS(status), 0);
  const std::string err = tool.err();
  EXPECT_TRUE(hasMessage(err, "[    F ] " + repo)) << err;
  EXPECT_EQ(err.find("wait: "), std::string::npos) << err;
  EXPECT_TRUE(isEntry(tool.out(), "a..b\n")) << tool.out() << err;

  const std::string gitStatus = readFile(seen);
  // Perl ignores SIGFPE itself; only the signals the tool and its caller care about are looked at.
  const unsigned long long watched =
      bit(SIGHUP) | bit(SIGINT) | bit(SIGQUIT) | bit(SIGTERM) | bit(SIGPIPE) | bit(SIGCHLD);
  EXPECT_EQ(signalMask(gitStatus, "SigIgn") & watched, bit(SIGHUP) | bit(SIGINT)) << gitStatus;
  EXPECT_EQ(signalMask(gitStatus, "SigBlk"), bit(SIGUSR1)) << gitStatus;
  EXPECT_EQ(reapLeftovers(), 0);
}

// A remote that wants a user name and password, with the tool on a terminal: no git child
// prompts there or waits for input, each fetch fails at once with git's own reason, and a
// credential helper, which needs no terminal, still answers. Nothing in the user's environment
// keeps git from prompting: each git command runs in the tool's session, in a group of its
// own, without the terminal, which it cannot open again.
TEST_F(FaultTest, RemotesAskingForCredentialsNeverPrompt) {
  struct Case {
    std::string name;    // also a directory name: "$*" below must not split it
    std::string helper;  // credential.helper of the repository; empty: none
    std::string reason;  // git's own words, followed by the remote's URL
    bool authorized;     // whether the server saw credentials
  };
  const Case cases[] = {
      {"plain", "", "could not read Username for '", false},
      {"helper", "!f() { echo username=reviewer; echo password=secret; }; f",
       "Authentication failed for '", true},
  };
  const std::string onTerminal =
      writeScript(bin, "on-terminal", "exec /usr/bin/script -qfec \"$*\" /dev/null\n");
  // Real git, its words kept where the test can read them: the tool shows only its exit status.
  writeScript(
      bin, "git",
      std::string(whereFunction) +
          "where >>\"$WORDS.where\"\n"
          "/usr/bin/git \"$@\" >\"$WORDS.$1\" 2>&1\nstatus=$?\ncat \"$WORDS.$1\"\nexit $status\n");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpStub stub(HttpStub::Mode::unauthorized);
    const std::string words = makeDirectory(temp / c.name) + "/git";
    const std::string repo = makeRepository(temp / c.name + "/repo");
    git(repo, {"remote", "add", "origin", stub.url() + "/private.git"});
    if (!c.helper.empty())
      git(repo, {"config", "credential.helper", c.helper});
    ToolOptions o = options({repo});
    o.wrapper = {onTerminal};
    o.unsetEnv.insert(o.unsetEnv.end(), {"GIT_TERMINAL_PROMPT", "GIT_ASKPASS", "SSH_ASKPASS"});
    o.setEnv.push_back("WORDS=" + words);
    o.in = Stream::pipe;
    ToolChild tool(o);
    // Standard output is the terminal's transcript: the tool's log and anything git wrote there.
    ASSERT_TRUE(tool.waitForOut("Repositories with git errors: 1")) << tool.out();
    // Every command has ended; the tool waits at its prompt, on the terminal.
    const std::string places = readFile(words + ".where");
    const std::optional<std::vector<Where>> commands = parseWhereLines(places);
    ASSERT_TRUE(commands && commands->size() == 5) << places;
    const std::optional<Where> toolWhere = whereIs(static_cast<pid_t>(commands->front().parent));
    ASSERT_TRUE(toolWhere) << places;
    EXPECT_NE(toolWhere->terminal, 0) << "the tool is not on a terminal";
    for (const Where& command : *commands)
      EXPECT_EQ(misplaced(*toolWhere, 0, {command}), "") << places;
    tool.writeInput("\n\n");
    const int status = tool.wait();
    const std::string out = tool.out();
    ASSERT_TRUE(WIFEXITED(status)) << status << "\n" << out;
    EXPECT_EQ(WEXITSTATUS(status), 0) << out;
    EXPECT_NE(out.find(repo + " [ERROR] Could not execute [git fetch]: exit status 128"),
              std::string::npos)
        << out;
    const std::string said = readFile(words + ".fetch");
    EXPECT_NE(said.find(c.reason + stub.url()), std::string::npos) << said;
    const auto count = [&out](const std::string& text) {
      size_t n = 0;
      for (size_t at = out.find(text); at != std::string::npos; at = out.find(text, at + 1))
        ++n;
      return n;
    };
    EXPECT_EQ(count("Username for '"), count("could not read Username for '")) << out;
    EXPECT_EQ(count("Password for '"), 0u) << out;
    EXPECT_EQ(stub.sawAuthorization(), c.authorized);
    EXPECT_EQ(awaitLeftovers(), 0);
  }
}

// SIGTERM to the tool's pid while a command or the GUI client has children of its own: the tool
// ends by that signal and takes whole process trees with it. A command that ignores SIGTERM is
// killed after the grace period; the user's window is asked to end and never killed. No
// progress line of a probe that the stop cut short is printed. On a terminal, a command and its
// child are in the tool's session, in the command's group, and without the terminal.
TEST_F(FaultTest, StopEndsWholeProcessTrees) {
  enum class Phase { analysis, gui };
  struct Case {
    std::string name;
    Phase phase;
    std::string git;  // fake git body; empty: real git fetching from a silent loopback remote
    std::string gui;
    bool guiSurvives;
    bool onTerminal;  // the tool runs under script(1); its git writes where it and its child are
  };
  const std::string announce = "echo $$ >\"$READY\"; ";
  const std::string where = std::string(whereFunction) + "where >>\"$WHERE\"; ";
  const Case cases[] = {
      {"stalled fetch", Phase::analysis, "", "", false, false},
      {"command ignoring SIGTERM", Phase::analysis,
       "case $1 in config) trap '' TERM; " + announce + "exec sleep 600 ;; esac\n", "", false,
       false},
      {"command with a child, on a terminal", Phase::analysis,
       std::string(whereFunction) + "case $1 in config) where >>\"$WHERE\"; sh -c '" + where +
           announce + "exec sleep 600' & wait ;; esac\n",
       "", false, true},
      {"client with a child", Phase::gui, fakeGit("", "echo a..b", ""),
       "sleep 600 & echo $! >\"$READY\"; wait\n", false, false},
      {"client ignoring SIGTERM", Phase::gui, fakeGit("", "echo a..b", ""),
       "trap '' TERM; " + announce + "exec sleep 600\n", true, false},
  };
  // The words quoted for script's shell, whatever blanks the paths hold.
  const std::string onTerminal = writeFile(
      bin + "/on-terminal", "#!/bin/bash\nexec /usr/bin/script -qfec \"${*@Q}\" /dev/null\n", 0755);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = makeDirectory(temp / c.name);
    Fifo ready(dir + "/ready");
    HttpStub stub(HttpStub::Mode::silent);
    const std::string path = makeDirectory(dir + "/bin");
    std::vector<std::string> repos;
    if (c.git.empty()) {
      const std::string repo = makeRepository(dir + "/repo");
      git(repo, {"remote", "add", "origin", stub.url() + "/stalled.git"});
      repos.push_back(repo);
    } else {
      writeScript(path, "git", c.git);
      // More repositories than workers: the stop must leave the queued ones alone.
      for (int i = 0; i < 20; ++i)
        repos.push_back(repository(dir + "/repo" + std::to_string(i)));
    }
    const std::string gui = writeScript(path, "gui", c.gui.empty() ? "exit 0\n" : c.gui);
    const std::string places = dir + "/where";
    ToolOptions o = options(repos);
    o.args[1] = gui;
    o.setEnv = {"PATH=" + path + ":/usr/bin:/bin", "READY=" + ready.path(), "WHERE=" + places};
    o.in = Stream::pipe;
    if (c.onTerminal)
      o.wrapper = {onTerminal};
    const Reach reach = [&](ToolChild& tool, std::vector<std::string>& pids, pid_t& target) {
      if (c.phase == Phase::gui) {
        ASSERT_TRUE(tool.waitForErr("Press <ENTER> to initiate the review process"));
        tool.writeInput("\n");
        pids = ready.readLines(1);
      } else if (c.git.empty()) {
        ASSERT_TRUE(stub.waitForConnections(1));
      } else {
        pids = ready.readLines(1);
      }
      if (!c.onTerminal)
        return;
      // The announced child and its git wrote their lines before the announcement.
      const std::string text = readFile(places);
      const std::optional<std::vector<Where>> lines = parseWhereLines(text);
      ASSERT_TRUE(lines && pids.size() == 1) << text;
      const auto find = [&lines](long pid) {
        return std::find_if(lines->begin(), lines->end(),
                            [pid](const Where& line) { return line.pid == pid; });
      };
      const auto child = find(std::stol(pids.front()));
      ASSERT_NE(child, lines->end()) << text;
      const auto command = find(child->parent);
      ASSERT_NE(command, lines->end()) << text;
      target = static_cast<pid_t>(command->parent);
      const std::optional<Where> toolWhere = whereIs(target);
      ASSERT_TRUE(toolWhere) << text;
      EXPECT_NE(toolWhere->terminal, 0) << "the tool is not on a terminal";
      EXPECT_EQ(misplaced(*toolWhere, 0, {*command, *child}), "") << text;
      for (const Where& line : *lines) {
        if (line.parent == target) {
          EXPECT_EQ(misplaced(*toolWhere, 0, {line}), "") << text;
        }
      }
    };
    Stopped stopped;
    ASSERT_NO_FATAL_FAILURE(stopRun(o, reach, SIGTERM, false, c.onTerminal, stopped));
    for (const std::string& pid : stopped.pids) {
      if (c.guiSurvives) {
        EXPECT_TRUE(processRunning(std::stoi(pid))) << "the client " << pid << " was forced";
        kill(std::stoi(pid), SIGKILL);
      }
    }
    EXPECT_EQ(awaitLeftovers(), 0) << "children outlived the tool";
    for (const std::string& pid : stopped.pids)
      EXPECT_TRUE(processGone(std::stoi(pid))) << pid << " outlived the stop";
    for (const std::string& line : logMessages(stopped.logAfter)) {
      EXPECT_FALSE(line.starts_with("[")) << "progress after the stop: " << line;
      EXPECT_FALSE(line.starts_with("Failed to open git GUI:")) << "after the stop: " << line;
    }
  }
}

}  // namespace
}  // namespace sightcheck
