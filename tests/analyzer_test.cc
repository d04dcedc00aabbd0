#include "analyzer.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <regex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "testing.h"
#include "text.h"

namespace sightcheck {
namespace {

// Threads of this process. A sanitizer's runtime starts a helper thread with the first thread
// it sees; one thread made and joined beforehand keeps that out of the count.
int taskCount() {
  static const bool warmedUp = [] {
    std::thread([] {}).join();
    return true;
  }();
  (void)warmedUp;
  DIR* dir = opendir("/proc/self/task");
  if (dir == nullptr)
    return -1;
  int count = 0;
  while (const dirent* entry = readdir(dir)) {
    if (entry->d_name[0] != '.')
      ++count;
  }
  closedir(dir);
  return count;
}

// A joined thread may stay listed for a moment while the kernel reaps it; a task that is still
// running never goes. Bounded, so a leak fails rather than hangs.
bool tasksBackTo(int count) {
  for (int i = 0; i < 10000; ++i) {
    if (taskCount() <= count)
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

std::vector<std::string> repoPaths(const std::vector<std::unique_ptr<GitReport>>& reports) {
  std::vector<std::string> paths;
  for (const std::unique_ptr<GitReport>& report : reports)
    paths.push_back(report->RepoPath);
  return paths;
}

// Every line whole, with a worker's header, and one per report.
void expectProgressLines(const LogCapture& log, std::vector<std::string> paths) {
  const std::regex header(R"(^\d\d:\d\d:\d\d worker\.cc:\d+: \[[! MABFS]{6}\] (.*)$)");
  std::vector<std::string> logged;
  for (const std::string& line : log.lines()) {
    std::smatch match;
    ASSERT_TRUE(std::regex_match(line, match, header)) << line;
    logged.push_back(match[1]);
  }
  std::sort(logged.begin(), logged.end());
  std::sort(paths.begin(), paths.end());
  EXPECT_EQ(logged, paths);
}

TEST(AnalyzeAll, NoPathsGiveNoReportAndNoLine) {
  const int before = taskCount();
  LogCapture log;
  EXPECT_TRUE(NewAnalyzer(workerCount).AnalyzeAll({}).empty());
  EXPECT_EQ(log.text(), "");
  EXPECT_TRUE(tasksBackTo(before));
}

TEST(AnalyzeAll, ManyPathsEachReportedOnceAndSorted) {
  TempDir dir;
  // Broken repositories: every probe still runs, and git fails fast without looking further up
  // for an enclosing repository.
  std::vector<std::string> paths;
  for (int i = 199; i >= 0; --i) {
    char name[16];
    snprintf(name, sizeof name, "d%03d", i);
    paths.push_back(makeDirectory(dir / name));
    writeFile(paths.back() + "/.git", "gitdir: missing\n");
  }
  std::vector<std::string> want = paths;
  std::sort(want.begin(), want.end());

  const int before = taskCount();
  LogCapture log;
  const std::vector<std::unique_ptr<GitReport>> reports =
      NewAnalyzer(workerCount).AnalyzeAll(paths);
  EXPECT_TRUE(tasksBackTo(before)) << "a task of the pool outlived AnalyzeAll";
  EXPECT_EQ(repoPaths(reports), want);
  for (const std::unique_ptr<GitReport>& report : reports) {
    SCOPED_TRACE(report->RepoPath);
    EXPECT_NE(report->StatusError.find("exit status 128"), std::string::npos);
  }
  expectProgressLines(log, want);
}

TEST(AnalyzeAll, FewerPathsThanWorkersAndTheSortOrder) {
  TempDir dir;
  const std::string t = dir.path();
  const std::string origin = makeOrigin(dir / "origin.git");
  const std::string skipped = makeSkipped(origin, dir / "b");
  const std::vector<std::string> paths = {t + "/b/x", t + "/b-x",     t + "/a",    skipped,
                                          t + "/B",   t + "/x/../a/", t + "//./a", t + "/\xc3\xa9"};
  const std::vector<std::string> want = {t + "/B", t + "/a",   t + "/a",   t + "/a",
                                         t + "/b", t + "/b-x", t + "/b/x", t + "/\xc3\xa9"};
  const int before = taskCount();
  LogCapture log;
  const std::vector<std::unique_ptr<GitReport>> reports =
      NewAnalyzer(workerCount).AnalyzeAll(paths);
  EXPECT_TRUE(tasksBackTo(before));
  EXPECT_EQ(repoPaths(reports), want);
  expectProgressLines(log, want);

  // The skip probe answered yes, so none of the other probes ran.
  const GitReport& skip = *reports[4];
  EXPECT_EQ(skip.SkipOutput, "true\n");
  EXPECT_EQ(skip.Progress(), "[     S] " + t + "/b");
  for (const std::string* field : {&skip.RemoteOutput, &skip.RemoteError, &skip.StatusOutput,
                                   &skip.StatusError, &skip.FetchOutput, &skip.FetchError,
                                   &skip.RevListOutput, &skip.RevListError, &skip.SkipError}) {
    EXPECT_EQ(*field, "");
  }
}

TEST(AnalyzeAll, ARepositoryListedManyTimesIsProbedOnce) {
  TempDir dir;
  const std::string origin = makeOrigin(dir / "origin.git");
  const std::string repo = cloneOrigin(origin, dir / "a");
  const std::string other = cloneOrigin(origin, dir / "b");
  pushToOrigin(origin, 1);
  const std::vector<std::string> paths = {repo, dir.path() + "/./a", other, repo + "/",
                                          dir.path() + "//b/../a"};
  LogCapture log;
  const std::vector<std::unique_ptr<GitReport>> reports =
      NewAnalyzer(workerCount).AnalyzeAll(paths);
  EXPECT_EQ(repoPaths(reports), (std::vector<std::string>{repo, repo, repo, repo, other}));
  expectProgressLines(log, {repo, repo, repo, repo, other});
  // A second fetch, at once or after the first, would fail on the ref lock or find nothing.
  for (const std::unique_ptr<GitReport>& report : reports) {
    SCOPED_TRACE(report->RepoPath);
    EXPECT_EQ(report->Progress(), "[   BF ] " + report->RepoPath);
    EXPECT_EQ(report->FetchError + report->StatusError + report->RevListError, "");
    EXPECT_NE(report->FetchOutput.find(".."), std::string::npos) << report->FetchOutput;
    if (report->RepoPath == repo) {
      EXPECT_EQ(report->FetchOutput, reports.front()->FetchOutput);
    }
  }
}

// Lets the first allowed tasks start and refuses every later one, as a process limit does once
// it is reached.
TaskStarter refusingAfter(int allowed) {
  auto calls = std::make_shared<int>(0);
  return [allowed, calls](TaskList& tasks, std::function<void()> body) -> std::optional<Error> {
    if ((*calls)++ >= allowed)
      return systemError("start thread", EAGAIN);
    return startThread(tasks, std::move(body));
  };
}

TEST(AnalyzeAll, RunsWithTheTasksTheSystemAllows) {
  TempDir dir;
  std::vector<std::string> paths;
  for (int i = 0; i < 24; ++i) {
    paths.push_back(makeDirectory(dir / ("d" + std::to_string(i))));
    writeFile(paths.back() + "/.git", "gitdir: missing\n");
  }
  paths.push_back(paths.front());
  std::vector<std::string> want = paths;
  std::sort(want.begin(), want.end());
  const std::string refused = "start thread: resource temporarily unavailable";

  struct Case {
    int allowed;
    int workers;  // 0: every probe fails with the refusal
  };
  // The closing task and the feeder come first, then a forwarding task and a worker each time.
  const Case cases[] = {{0, 0}, {1, 0}, {2, 0},   {3, 0},   {4, 1},
                        {5, 1}, {7, 2}, {33, 15}, {34, 16}, {1000, 16}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.allowed);
    const int before = taskCount();
    LogCapture log;
    Analyzer analyzer = NewAnalyzer(workerCount);
    analyzer.startTask = refusingAfter(c.allowed);
    const std::vector<std::unique_ptr<GitReport>> reports = analyzer.AnalyzeAll(paths);
    EXPECT_TRUE(tasksBackTo(before));
    EXPECT_EQ(repoPaths(reports), want);
    for (const std::unique_ptr<GitReport>& report : reports) {
      SCOPED_TRACE(report->RepoPath);
      EXPECT_EQ(report->Progress(), "[!     ] " + report->RepoPath);
      if (c.workers == 0) {
        EXPECT_EQ(report->StatusError,
                  "[ERROR] Could not execute [git status --porcelain -uall]: " + refused + "\n");
        EXPECT_EQ(report->FetchError, "[ERROR] Could not execute [git fetch]: " + refused + "\n");
      } else {
        EXPECT_NE(report->StatusError.find("exit status 128"), std::string::npos)
            << report->StatusError;
      }
    }
    std::vector<std::string> progressed;
    std::vector<std::string> others;
    for (const std::string& message : log.messages()) {
      if (message.rfind("[!     ] ", 0) == 0) {
        progressed.push_back(message.substr(9));
      } else {
        others.push_back(message);
      }
    }
    std::sort(progressed.begin(), progressed.end());
    EXPECT_EQ(progressed, want);
    std::vector<std::string> wantOthers;
    if (c.workers == 0) {
      wantOthers.push_back("No worker could be started: " + refused);
    } else if (c.workers < workerCount) {
      wantOthers.push_back("Only " + std::to_string(c.workers) +
                           " of 16 workers could be started: " + refused);
    }
    EXPECT_EQ(others, wantOthers);
  }
}

TEST(Merge, EndsOnceEveryForwarderHasEnded) {
  constexpr int senders = 4;
  constexpr int perSender = 50;
  TaskList tasks;
  Result<Merge> merged = merge(senders + 2, tasks, startThread);
  ASSERT_TRUE(merged.ok());
  std::vector<std::thread> sending;
  for (int s = 0; s < senders; ++s) {
    auto queue = std::make_shared<ReportQueue>();
    ASSERT_FALSE(merged.value().forward(queue, tasks, startThread).has_value());
    sending.emplace_back([queue, s] {
      for (int i = 0; i < perSender; ++i) {
        auto report = std::make_unique<GitReport>();
        report->RepoPath = std::to_string(s) + "/" + std::to_string(i);
        EXPECT_TRUE(queue->send(std::move(report)));
      }
      queue->close();
    });
  }
  // Two forwarders never come; until they are given up the merged queue cannot end.
  merged.value().withoutForwarders(2);
  std::set<std::string> received;
  while (std::optional<std::unique_ptr<GitReport>> report = merged.value().fannedIn->receive())
    EXPECT_TRUE(received.insert((*report)->RepoPath).second);
  EXPECT_EQ(received.size(), static_cast<size_t>(senders * perSender));
  for (std::thread& thread : sending)
    thread.join();
  for (std::thread& task : tasks)
    task.join();
}

TEST(AnalyzeAll, NamesTheCommandsThatHoldTheRun) {
  TempDir dir;
  const std::string origin = makeOrigin(dir / "origin.git");
  const std::string stalled = cloneOrigin(origin, dir / "stalled");
  const std::string other = cloneOrigin(origin, dir / "other");
  // The remote side of the stalled fetch waits for a line on the FIFO, as a stalled server
  // would; the test holds the FIFO open, so the line waits there until it is read.
  const std::string fifo = dir / "release";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const int release = open(fifo.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(release, 0);
  const std::string uploadPack = writeScript(
      dir.path(), "upload-pack", "read line < '" + fifo + "'\nexec git upload-pack \"$@\"\n");
  git(stalled, {"config", "remote.origin.uploadpack", uploadPack});

  LogCapture log;
  Analyzer analyzer = NewAnalyzer(workerCount);
  analyzer.stillRunningAfter = std::chrono::milliseconds(1);
  analyzer.stillRunningEvery = std::chrono::milliseconds(1);
  std::vector<std::unique_ptr<GitReport>> reports;
  std::thread run([&] { reports = analyzer.AnalyzeAll({stalled, other}); });

  const std::regex notice(R"(^Still running after \d+s: (git [a-z-]+.*) in (.*)$)");
  const auto stalledNotices = [&] {
    size_t count = 0;
    for (const std::string& message : log.messages()) {
      std::smatch match;
      if (std::regex_match(message, match, notice) && match[1] == "git fetch" &&
          match[2] == stalled) {
        ++count;
      }
    }
    return count;
  };
  // Bounded, so that a missing line fails the test instead of hanging it.
  for (int i = 0; i < 6000 && stalledNotices() < 2; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_GE(stalledNotices(), 2u) << log.text();
  ASSERT_EQ(write(release, "go\n", 3), 3);
  run.join();
  close(release);

  EXPECT_EQ(repoPaths(reports), (std::vector<std::string>{other, stalled}));
  for (const std::unique_ptr<GitReport>& report : reports) {
    SCOPED_TRACE(report->RepoPath);
    EXPECT_EQ(report->FetchError + report->StatusError + report->RevListError, "");
    EXPECT_EQ(report->Progress(), "[      ] " + report->RepoPath);
  }
  // Each line names a repository of the run and a command of its probes.
  for (const std::string& message : log.messages()) {
    std::smatch match;
    if (message.rfind("[", 0) == 0)
      continue;
    ASSERT_TRUE(std::regex_match(message, match, notice)) << message;
    EXPECT_TRUE(match[2] == stalled || match[2] == other) << message;
  }
}

TEST(DistinctPaths, CountsTheEntriesOfEachAbsolutePath) {
  const std::vector<ListedPath> distinct =
      distinctPaths({"/x/a", "/y", "/x/./a", "/x/a/", "//x/b/../a", "/y/.", "/z"});
  ASSERT_EQ(distinct.size(), 3u);
  const std::pair<std::string, size_t> want[] = {{"/x/a", 4}, {"/y", 2}, {"/z", 1}};
  for (size_t i = 0; i < distinct.size(); ++i) {
    SCOPED_TRACE(want[i].first);
    EXPECT_EQ(distinct[i].path, want[i].first);
    EXPECT_EQ(1 + distinct[i].further.size(), want[i].second);
  }
  EXPECT_TRUE(distinctPaths({}).empty());
}

// A working copy is one however the list reaches it (a link, another spelling), each further
// entry keeping its own path; copies that share one set of references (linked worktrees, a .git
// file naming the same git directory) are probed each but share one fetch lock.
TEST(DistinctPaths, GroupsByWhatTheDirectoriesAre) {
  TempDir tmp;
  const std::string origin = makeOrigin(tmp / "origin.git");
  const std::string main = cloneOrigin(origin, tmp / "main");
  git(main, {"worktree", "add", "-q", "-b", "topic", tmp / "topic"});
  git(main, {"worktree", "add", "-q", "-b", "fix", "../fix"});
  const std::string other = cloneOrigin(origin, tmp / "other");
  ASSERT_EQ(symlink(main.c_str(), (tmp / "link").c_str()), 0);
  // A second working tree whose .git file names the main one's git directory, as dotfiles
  // managers make them.
  makeDirectory(tmp / "beside");
  writeFile(tmp / "beside/.git", "gitdir: ../main/.git\n");
  const std::vector<ListedPath> distinct = distinctPaths(
      {main, tmp / "topic", tmp / "link", tmp / "fix", other, main + "/", tmp / "beside"});
  ASSERT_EQ(distinct.size(), 5u);
  EXPECT_EQ(distinct[0].path, main);
  EXPECT_EQ(distinct[0].further, (std::vector<std::string>{tmp / "link", main}));
  EXPECT_EQ(distinct[1].path, tmp / "topic");
  EXPECT_EQ(distinct[2].path, tmp / "fix");
  EXPECT_EQ(distinct[3].path, other);
  EXPECT_EQ(distinct[4].path, tmp / "beside");
  for (const size_t sharing : {1, 2, 4}) {
    SCOPED_TRACE(distinct[sharing].path);
    ASSERT_NE(distinct[sharing].fetchLock, nullptr);
    EXPECT_EQ(distinct[sharing].fetchLock, distinct[0].fetchLock);
  }
  EXPECT_NE(distinct[3].fetchLock, distinct[0].fetchLock);
}

TEST(AbsolutePath, CleansAbsolutePathsAndAnchorsRelativeOnes) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {{"/src/x/../a", "/src/a"},
                        {"/src/a/", "/src/a"},
                        {"//src/./a", "/src/a"},
                        {"/..", "/"},
                        {"/", "/"},
                        {"/src/a/..", "/src"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(absolutePath(c.in), c.want);
  }
  const std::string relative = absolutePath("sub/../repo");
  EXPECT_EQ(relative.front(), '/');
  EXPECT_TRUE(relative.ends_with("/repo")) << relative;
  EXPECT_EQ(relative.find("/../"), std::string::npos) << relative;
}

}  // namespace
}  // namespace sightcheck
