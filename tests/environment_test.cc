// The tool in a developer's real environment: whatever a shell exports for git, and whatever the
// user's git configuration says about git's output, a run reports what a clean environment
// reports.

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "http_stub.h"
#include "testing.h"
#include "tool_child.h"

namespace sightcheck {
namespace {

// What a run shows: the progress lines (in the order probes finish, so sorted here), every other
// log message in its order, the entry with its date masked, and how the tool ended.
struct Results {
  std::vector<std::string> progress;
  std::vector<std::string> log;
  std::string entry;
  int exitCode = -1;
};

void PrintTo(const Results& r, std::ostream* os) {
  *os << "exit " << r.exitCode << "\n";
  for (const std::string& line : r.progress)
    *os << line << "\n";
  for (const std::string& line : r.log)
    *os << line << "\n";
  *os << "entry:\n" << r.entry;
}

bool operator==(const Results& a, const Results& b) {
  return a.progress == b.progress && a.log == b.log && a.entry == b.entry &&
         a.exitCode == b.exitCode;
}

// A run over repos in the hermetic environment, with the client /bin/true, no input and the entry
// on standard output.
ToolOptions hermeticRun(const std::vector<std::string>& repos) {
  ToolOptions o;
  o.environment = Environment::hermetic;
  o.args = {"-gui", "/bin/true", "-outfile", ""};
  o.args.insert(o.args.end(), repos.begin(), repos.end());
  o.in = Stream::null;
  return o;
}

// One repository in each state a review looks for, the behind one with a "bramblecote" remote
// whose news every run fetches anew; and, outside them, the repositories an exported variable
// may point git at instead.
class EnvironmentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string plain = makeOrigin(temp / "origins/plain.git");
    const std::string bramblecote = makeOrigin(temp / "origins/bramblecote/behind.git");
    repos = {cloneOrigin(plain, temp / "repos/clean"), makeMessy(plain, temp / "repos/messy"),
             makeAhead(plain, temp / "repos/ahead"),
             cloneOrigin(bramblecote, temp / "repos/behind"),
             makeSkipped(plain, temp / "repos/skipped")};
    behind = repos[3];
    fetchedBefore = revParse(behind, "origin/master");
    pushToOrigin(bramblecote, 2);
    // A bare-repository dotfiles setup: the repository apart, the home directory its work tree.
    dotfiles = makeOrigin(temp / "dotfiles.git");
    makeDirectory(temp / "home");
    writeFile(temp / "home/.bashrc", "alias ll='ls -l'\n");
    makeDirectory(temp / "empty-objects");
    writeFile(temp / "skip-everything.config", "[review]\n\tskip = true\n");
    clean = run({});
  }

  Results run(const std::vector<std::string>& setEnv) {
    // Every run finds the same news: the clone forgets what the last fetch brought.
    git(behind, {"update-ref", "refs/remotes/origin/master", fetchedBefore});
    ToolOptions o = hermeticRun(repos);
    o.setEnv = setEnv;
    const ToolRun ran = runTool(o);
    Results results;
    results.exitCode = ran.exitCode();
    for (const std::string& message : logMessages(ran.err)) {
      if (!message.empty() && message[0] == '[')
        results.progress.push_back(message);
      else
        results.log.push_back(message);
    }
    std::sort(results.progress.begin(), results.progress.end());
    static const std::regex date(R"(## \d{4}-\d\d-\d\d)");
    results.entry = std::regex_replace(ran.out, date, "## DATE");
    return results;
  }

  // The same run in the user's configuration, given as the text of a global configuration file.
  Results runConfigured(const std::string& configuration) {
    const std::string file = writeFile(temp / "user.gitconfig", configuration);
    return run({"GIT_CONFIG_GLOBAL=" + file});
  }

  TempDir temp;
  std::vector<std::string> repos;
  std::string behind;
  std::string fetchedBefore;
  std::string dotfiles;
  Results clean;
};

// The clean run itself shows each state, so an equal run is a real one.
TEST_F(EnvironmentTest, TheCleanRunFindsEveryState) {
  EXPECT_EQ(clean.exitCode, 0);
  const std::vector<std::string> codes = {"[      ] ", "[ M    ] ", "[  A   ] ", "[   BF ] ",
                                          "[     S] "};
  for (size_t i = 0; i < repos.size(); ++i) {
    SCOPED_TRACE(repos[i]);
    EXPECT_NE(std::find(clean.progress.begin(), clean.progress.end(), codes[i] + repos[i]),
              clean.progress.end());
  }
  EXPECT_NE(clean.entry.find("master     -> origin/master\n"), std::string::npos) << clean.entry;
}

// Variables that point git at one repository, or at a part of one, stay out of the probes.
TEST_F(EnvironmentTest, VariablesNamingARepositoryStayOutOfTheProbes) {
  const std::string home = temp / "home";
  const std::vector<std::vector<std::string>> rows = {
      {"GIT_DIR=" + dotfiles, "GIT_WORK_TREE=" + home},
      {"GIT_DIR=" + dotfiles},
      {"GIT_WORK_TREE=" + home},
      {"GIT_INDEX_FILE=" + repos[1] + "/.git/index"},
      {"GIT_OBJECT_DIRECTORY=" + (temp / "empty-objects")},
      {"GIT_ALTERNATE_OBJECT_DIRECTORIES=" + (temp / "no-such-objects")},
      {"GIT_COMMON_DIR=" + repos[0] + "/.git"},
      {"GIT_CONFIG=" + (temp / "skip-everything.config")},
      {"GIT_IMPLICIT_WORK_TREE=0"},
      {"GIT_NAMESPACE=team"},
      {"GIT_SHALLOW_FILE=" + (temp / "skip-everything.config")},
      {"GIT_GRAFT_FILE=" + (temp / "skip-everything.config")},
      {"GIT_NO_REPLACE_OBJECTS=1", "GIT_REPLACE_REF_BASE=refs/elsewhere/"},
      {"GIT_PREFIX=sub/", "GIT_INTERNAL_SUPER_PREFIX=sub/"},
  };
  for (const std::vector<std::string>& row : rows) {
    SCOPED_TRACE(row[0]);
    EXPECT_EQ(run(row), clean);
  }
}

// Variables that make git or its transports print diagnostics on standard error change nothing
// the probes read; those that name a file still trace into it.
TEST_F(EnvironmentTest, DiagnosticsAreNotResults) {
  const std::vector<std::string> rows = {
      "GIT_TRACE=1",
      "GIT_TRACE=2",
      "GIT_TRACE=true",
      "GIT_TRACE=7",
      "GIT_TRACE=trace.log",
      "GIT_TRACE_PACKET=1",
      "GIT_TRACE_PACKFILE=1",
      "GIT_TRACE_SETUP=1",
      "GIT_TRACE_PERFORMANCE=1",
      "GIT_TRACE_PACK_ACCESS=1",
      "GIT_TRACE_REFS=1",
      "GIT_TRACE_SHALLOW=1",
      "GIT_TRACE_FSMONITOR=1",
      "GIT_TRACE_CURL=1",
      "GIT_CURL_VERBOSE=1",
      "GIT_TRACE2=1",
      "GIT_TRACE2_EVENT=1",
      "GIT_TRACE2_PERF=true",
      "GIT_TRACE2=trace2.log",
  };
  for (const std::string& row : rows) {
    SCOPED_TRACE(row);
    EXPECT_EQ(run({row}), clean);
  }
  const std::string trace = temp / "trace.log";
  const std::string events = makeDirectory(temp / "trace2");
  const std::string packets = temp / "packets.log";
  EXPECT_EQ(
      run({"GIT_TRACE=" + trace, "GIT_TRACE2_EVENT=" + events, "GIT_TRACE_PACKET=" + packets}),
      clean);
  EXPECT_NE(readFile(trace).find("trace: built-in: git fetch"), std::string::npos);
  EXPECT_NE(readFile(packets).find("fetch"), std::string::npos);
  const RunResult listed = runProgram({"/bin/ls", events});
  EXPECT_FALSE(listed.out.empty()) << "no trace2 event file was written";
}

// The user's settings that change the form of git's output leave the results as they are.
TEST_F(EnvironmentTest, TheUsersGitSettingsDoNotChangeTheResults) {
  const std::vector<std::string> rows = {
      "[color]\n\tui = always\n",
      "[color]\n\tstatus = always\n\tdiff = always\n",
      "[status]\n\tshort = true\n\tbranch = true\n\tshowStash = true\n",
      "[status]\n\tshowUntrackedFiles = no\n\trelativePaths = false\n",
      "[fetch]\n\toutput = compact\n",
      "[core]\n\tquotePath = false\n",
      "[core]\n\tabbrev = 12\n",
      "[core]\n\tabbrev = no\n",
      "[fetch]\n\tshowForcedUpdates = false\n",
      "[log]\n\tshowSignature = true\n\tabbrevCommit = true\n",
      "[advice]\n\tstatusHints = true\n\tdetachedHead = true\n",
  };
  for (const std::string& row : rows) {
    SCOPED_TRACE(row);
    EXPECT_EQ(runConfigured(row), clean);
  }
}

// Every file under dir, by its path below dir, with what tells a rewrite from a file left alone.
std::map<std::string, std::string> fileStates(const std::string& dir) {
  std::map<std::string, std::string> states;
  std::error_code error;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, error);
       it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
    struct stat info {};
    if (error || lstat(it->path().c_str(), &info) != 0 || S_ISDIR(info.st_mode))
      continue;
    states[it->path().lexically_relative(dir).string()] =
        std::to_string(info.st_ino) + " " + std::to_string(info.st_size) + " " +
        std::to_string(info.st_mtim.tv_sec) + "." + std::to_string(info.st_mtim.tv_nsec) + " " +
        readFile(it->path().string());
  }
  return states;
}

// What a fetch brings may change: objects it adds, the remote-tracking references with their
// logs, and FETCH_HEAD.
bool fetchMayChange(const std::string& path) {
  for (const char* prefix : {"objects/", "refs/remotes/", "logs/refs/remotes/", "FETCH_HEAD"}) {
    if (path.rfind(prefix, 0) == 0)
      return true;
  }
  return false;
}

// A run changes a repository only through what its fetch brings: git status does not rewrite a
// stale index, and no maintenance repacks, writes a commit graph or removes what was there, even
// where the repository's settings ask for them after a fetch.
TEST(UsersOwnWorkTest, ARunChangesOnlyWhatItsFetchBrings) {
  TempDir temp;
  const std::string origin = makeOrigin(temp / "origin.git");
  const std::string repo = cloneOrigin(origin, temp / "repo");
  writeFile(repo + "/notes.txt", "notes\n");
  git(repo, {"add", "notes.txt"});
  git(repo, {"commit", "-q", "-m", "notes"});
  // A fetch that keeps its pack leaves two, so git would repack after it; and a commit graph.
  git(repo, {"config", "fetch.unpackLimit", "1"});
  git(repo, {"config", "gc.autoPackLimit", "1"});
  git(repo, {"config", "fetch.writeCommitGraph", "true"});
  // So that a repack would be done before the run ends, not in the background.
  git(repo, {"config", "gc.autoDetach", "false"});
  pushToOrigin(origin, 2);
  // The index's record of the file is stale, as after an editor's save of the same bytes.
  const timespec times[2] = {{1, 0}, {1, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, (repo + "/notes.txt").c_str(), times, 0), 0);
  const std::map<std::string, std::string> before = fileStates(repo + "/.git");

  const ToolRun ran = runTool(hermeticRun({repo}));
  ASSERT_EQ(ran.exitCode(), 0) << ran.err;
  EXPECT_NE(ran.err.find("[  ABF ] " + repo), std::string::npos) << ran.err;
  EXPECT_EQ(ran.err.find("Auto packing"), std::string::npos) << ran.err;

  const std::map<std::string, std::string> after = fileStates(repo + "/.git");
  for (const auto& [path, state] : before) {
    SCOPED_TRACE(path);
    const auto now = after.find(path);
    ASSERT_NE(now, after.end()) << "removed";
    // Objects are only ever added; everything else but the fetch's own records stays as it was.
    if (!fetchMayChange(path) || path.rfind("objects/", 0) == 0) {
      EXPECT_EQ(now->second, state) << "rewritten";
    }
  }
  for (const auto& [path, state] : after) {
    SCOPED_TRACE(path);
    if (before.count(path) == 0) {
      EXPECT_TRUE(fetchMayChange(path) && path.find("commit-graph") == std::string::npos)
          << "added";
    }
  }
}

// The user's own git add and git commit in a second terminal go on while runs go on in the same
// repository, and none of them fails. Each step also touches the tracked files, as a build or
// an editor's save would, so that every git status of a run finds the index stale.
TEST(UsersOwnWorkTest, TheUsersCommandsNeverFailBesideARun) {
  TempDir temp;
  const std::string origin = makeOrigin(temp / "origin.git");
  const std::string repo = cloneOrigin(origin, temp / "repo");
  constexpr int files = 300;
  for (int i = 0; i < files; ++i)
    writeFile(repo + "/file" + std::to_string(i), std::to_string(i) + "\n");
  git(repo, {"add", "."});
  git(repo, {"commit", "-q", "-m", "files"});
  constexpr int runs = 6;
  std::atomic<int> finishedRuns{0};
  int userCommands = 0;
  std::vector<std::string> failures;
  std::thread user([&] {
    for (int i = 0; finishedRuns < runs; ++i) {
      const timespec times[2] = {{i + 1, 0}, {i + 1, 0}};
      for (int f = 0; f < files; ++f)
        utimensat(AT_FDCWD, (repo + "/file" + std::to_string(f)).c_str(), times, 0);
      writeFile(repo + "/work.txt", "step " + std::to_string(i) + "\n");
      for (const std::vector<std::string>& args :
           {std::vector<std::string>{"git", "add", "work.txt"},
            std::vector<std::string>{"git", "commit", "-q", "-m", "step " + std::to_string(i)}}) {
        RunOptions options;
        options.dir = repo;
        const RunResult result = runProgram(args, options);
        ++userCommands;
        if (result.exitCode() != 0)
          failures.push_back(args[1] + ": " + result.err);
      }
    }
  });
  for (int run = 0; run < runs; ++run) {
    EXPECT_EQ(runTool(hermeticRun({repo})).exitCode(), 0);
    ++finishedRuns;
  }
  user.join();
  EXPECT_GT(userCommands, 0);
  EXPECT_EQ(failures, std::vector<std::string>{}) << userCommands << " commands";
}

// On a desktop (a display and an askpass program exported), with the tool on a terminal, a remote
// that asks for credentials gets none from a person: no askpass program of git's or of ssh's
// runs, no prompt is written, and the fetch fails at once; a credential helper still answers.
TEST(DesktopTest, NoDialogOrPromptAsksForCredentials) {
  TempDir temp;
  const std::string calls = temp / "askpass-calls";
  const std::string askpass =
      writeScript(temp.path(), "askpass", "echo \"$*\" >>'" + calls + "'\necho secret\n");
  const std::string onTerminal =
      writeScript(temp.path(), "on-terminal", "exec /usr/bin/script -qfec \"$*\" /dev/null\n");
  // The client is the user's program, not git: it gets the environment as the tool has it.
  const std::string clientSaw = temp / "client-saw";
  const std::string client = writeScript(
      temp.path(), "client",
      "echo \"${SSH_ASKPASS-unset} ${GIT_ASKPASS-unset} ${GIT_TERMINAL_PROMPT-unset}\" >'" +
          clientSaw + "'\n");
  // A stand-in for ssh that chooses as ssh's manual says: the askpass program unless told never,
  // when forced, or without a terminal on a display; else a prompt on its terminal, if it has one.
  const std::string ssh = writeScript(temp.path(), "ssh", R"(
if [ -n "$SSH_ASKPASS" ] && [ "$SSH_ASKPASS_REQUIRE" != never ]; then
  if [ "$SSH_ASKPASS_REQUIRE" = force ] ||
     { ! (: </dev/tty) 2>/dev/null && [ -n "$DISPLAY" ]; }; then
    "$SSH_ASKPASS" "Enter passphrase for key:" >/dev/null
  fi
elif (: </dev/tty) 2>/dev/null; then
  echo "reviewer@127.0.0.1's password: " >/dev/tty
fi
echo "reviewer@127.0.0.1: Permission denied (publickey)." >&2
exit 255
)");
  struct Case {
    std::string name;
    std::vector<std::string> env;
    std::string configuration;  // the user's global git configuration
    bool overSsh;
    bool helperAnswers;
  };
  const std::string desktop = "DISPLAY=:0";
  const Case cases[] = {
      {"git's askpass", {"GIT_ASKPASS=" + askpass}, "", false, false},
      {"configured askpass", {}, "[core]\n\taskPass = " + askpass + "\n", false, false},
      {"ssh's askpass for git", {"SSH_ASKPASS=" + askpass, desktop}, "", false, false},
      {"askpass forced", {"SSH_ASKPASS=" + askpass, "SSH_ASKPASS_REQUIRE=force"}, "", false, false},
      {"terminal prompts allowed", {"GIT_TERMINAL_PROMPT=1"}, "", false, false},
      {"ssh on a desktop",
       {"SSH_ASKPASS=" + askpass, desktop, "GIT_SSH_COMMAND=" + ssh},
       "",
       true,
       false},
      {"ssh forced",
       {"SSH_ASKPASS=" + askpass, "SSH_ASKPASS_REQUIRE=force", "GIT_SSH_COMMAND=" + ssh},
       "",
       true,
       false},
      {"credential helper",
       {"GIT_ASKPASS=" + askpass, desktop},
       "[credential]\n\thelper = \"!f() { echo username=reviewer; echo password=secret; }; f\"\n",
       false,
       true},
  };
  int row = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpStub stub(HttpStub::Mode::unauthorized);
    // A plain name: the terminal's wrapper joins the tool's words with blanks.
    const std::string repo = makeRepository(temp / ("repos/" + std::to_string(++row)));
    git(repo, {"remote", "add", "origin",
               c.overSsh ? "ssh://reviewer@127.0.0.1/private.git" : stub.url() + "/private.git"});
    ToolOptions o;
    o.environment = Environment::hermetic;
    o.wrapper = {onTerminal};
    o.args = {"-gui", client, repo};
    o.setEnv = c.env;
    o.setEnv.push_back("GIT_CONFIG_GLOBAL=" + writeFile(temp / "user.gitconfig", c.configuration));
    o.unsetEnv = {"GIT_TERMINAL_PROMPT"};
    o.in = Stream::null;
    const ToolRun ran = runTool(o);
    // Standard output is the terminal's transcript: the tool's log and anything written there.
    EXPECT_EQ(ran.exitCode(), 0) << ran.out;
    EXPECT_NE(ran.out.find(repo + " [ERROR] Could not execute [git fetch]: exit status 128"),
              std::string::npos)
        << ran.out;
    EXPECT_EQ(readFile(calls), "") << "an askpass program was asked";
    for (const char* prompt : {"Username for", "Password for", "password:", "passphrase"}) {
      SCOPED_TRACE(prompt);
      EXPECT_EQ(ran.out.find(prompt), std::string::npos) << ran.out;
    }
    EXPECT_EQ(stub.sawAuthorization(), c.helperAnswers);
    std::string expected;
    for (const std::string name : {"SSH_ASKPASS=", "GIT_ASKPASS=", "GIT_TERMINAL_PROMPT="}) {
      const auto set = std::find_if(c.env.begin(), c.env.end(), [&name](const std::string& e) {
        return e.rfind(name, 0) == 0;
      });
      expected += (expected.empty() ? "" : " ") +
                  (set == c.env.end() ? std::string("unset") : set->substr(name.size()));
    }
    EXPECT_EQ(readFile(clientSaw), expected + "\n");
  }
}

}  // namespace
}  // namespace sightcheck
