#pragma once

#include <chrono>
#include <functional>
#include <latch>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "git.h"
#include "result.h"
#include "worker.h"

namespace sightcheck {

inline constexpr int workerCount = 16;

// The tasks of one pool run, all joined before AnalyzeAll returns.
using TaskList = std::vector<std::thread>;

// Starts body as a new task in tasks, or says why the system made no thread for it (a process
// limit); body is then dropped unrun.
using TaskStarter =
    std::function<std::optional<Error>(TaskList& tasks, std::function<void()> body)>;
std::optional<Error> startThread(TaskList& tasks, std::function<void()> body);

// The fan-in of one pool run: forwarding tasks move reports from the workers' queues onto
// fannedIn, and the closing task closes fannedIn once every forwarding task has finished.
struct Merge {
  std::shared_ptr<ReportQueue> fannedIn;
  std::shared_ptr<std::latch> forwarding;  // counts the forwarding tasks yet to finish

  // Starts the forwarding task of queue.
  std::optional<Error> forward(std::shared_ptr<ReportQueue> queue, TaskList& tasks,
                               const TaskStarter& start) const;
  // Gives up count forwarding tasks that will never be started, so the closing task can end.
  void withoutForwarders(long count) const;
};

// The front of the worker pool; serves one call of AnalyzeAll.
struct Analyzer {
  long workerCount;
  std::shared_ptr<PathQueue> workerInput;
  TaskStarter startTask = startThread;
  // How long the console may stay silent while commands run before they are named, and how
  // often again while the silence lasts.
  std::chrono::steady_clock::duration stillRunningAfter = std::chrono::seconds(10);
  std::chrono::steady_clock::duration stillRunningEvery = std::chrono::seconds(30);

  // One report per entry of paths, sorted by RepoPath in byte order. Runs with the workers the
  // system lets it start; with none, every probe of every repository fails with the reason.
  std::vector<std::unique_ptr<GitReport>> AnalyzeAll(const std::vector<std::string>& paths);

  void loadInputs(const std::vector<std::string>& paths);
  // Starts up to workerCount workers, each after the forwarding task of its report queue, and
  // returns how many run. Stops at the first task the system refuses, with refused set.
  long startWorkers(TaskList& tasks, const Merge& merged,
                    const std::shared_ptr<RunningProbes>& running, std::optional<Error>& refused);
};

Analyzer NewAnalyzer(long workerCount);

// paths made absolute, each distinct one once in the order of its first entry, with the number
// of entries that name it.
std::vector<ListedPath> distinctPaths(const std::vector<std::string>& paths);

// Starts the closing task of a fan-in that waits for forwarders forwarding tasks.
Result<Merge> merge(long forwarders, TaskList& tasks, const TaskStarter& start);

}  // namespace sightcheck
