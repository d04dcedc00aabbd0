#pragma once

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "git.h"
#include "worker.h"

namespace sightcheck {

inline constexpr int workerCount = 16;

// The tasks of one pool run, all joined before AnalyzeAll returns.
using TaskList = std::vector<std::thread>;

// The front of the worker pool; serves one call of AnalyzeAll.
struct Analyzer {
  long workerCount;
  std::shared_ptr<PathQueue> workerInput;

  // One report per entry of paths, sorted by RepoPath in byte order.
  std::vector<std::unique_ptr<GitReport>> AnalyzeAll(const std::vector<std::string>& paths);

  void loadInputs(const std::vector<std::string>& paths);
  std::vector<std::shared_ptr<ReportQueue>> startWorkers(TaskList& tasks);
};

Analyzer NewAnalyzer(long workerCount);

// paths made absolute, each distinct one once in the order of its first entry, with the number
// of entries that name it.
std::vector<ListedPath> distinctPaths(const std::vector<std::string>& paths);

// One forwarding task per queue onto the returned queue, and a task that closes it once every
// forwarding task has finished.
std::shared_ptr<ReportQueue> merge(const std::vector<std::shared_ptr<ReportQueue>>& fannedOut,
                                   TaskList& tasks);

}  // namespace sightcheck
