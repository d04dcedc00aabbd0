#include "analyzer.h"

#include <algorithm>
#include <unordered_map>

namespace sightcheck {

Analyzer NewAnalyzer(long workerCount) {
  return Analyzer{workerCount, std::make_shared<PathQueue>()};
}

std::vector<std::unique_ptr<GitReport>> Analyzer::AnalyzeAll(
    const std::vector<std::string>& paths) {
  TaskList tasks;
  tasks.emplace_back([this, &paths] { loadInputs(paths); });
  const std::vector<std::shared_ptr<ReportQueue>> outputs = startWorkers(tasks);
  const std::shared_ptr<ReportQueue> fannedIn = merge(outputs, tasks);

  std::vector<std::unique_ptr<GitReport>> fetches;
  fetches.reserve(paths.size());
  while (std::optional<std::unique_ptr<GitReport>> report = fannedIn->receive()) {
    fetches.push_back(std::move(*report));
  }
  // The merged queue ends only after every other task's last action; joining makes it certain.
  for (std::thread& task : tasks)
    task.join();

  std::sort(fetches.begin(), fetches.end(),
            [](const std::unique_ptr<GitReport>& a, const std::unique_ptr<GitReport>& b) {
              return a->RepoPath < b->RepoPath;
            });
  return fetches;
}

std::vector<ListedPath> distinctPaths(const std::vector<std::string>& paths) {
  std::vector<ListedPath> distinct;
  std::unordered_map<std::string, size_t> seen;  // absolute path -> its index in distinct
  for (const std::string& path : paths) {
    std::string absolute = absolutePath(path);
    const auto [at, added] = seen.try_emplace(absolute, distinct.size());
    if (added) {
      distinct.push_back(ListedPath{std::move(absolute), 1});
    } else {
      ++distinct[at->second].entries;
    }
  }
  return distinct;
}

void Analyzer::loadInputs(const std::vector<std::string>& paths) {
  // Two git commands at once in one repository fight over its locks (a second fetch fails on
  // the ref lock), and one after the other the second finds nothing new: probe each once.
  for (ListedPath& listed : distinctPaths(paths))
    workerInput->send(std::move(listed));
  workerInput->close();
}

std::vector<std::shared_ptr<ReportQueue>> Analyzer::startWorkers(TaskList& tasks) {
  std::vector<std::shared_ptr<ReportQueue>> outputs;
  outputs.reserve(static_cast<size_t>(std::max(workerCount, 0L)));
  for (long x = 0; x < workerCount; ++x) {
    auto out = std::make_shared<ReportQueue>();
    outputs.push_back(out);
    tasks.emplace_back([worker = NewWorker(x, workerInput, out)]() mutable { worker.Start(); });
  }
  return outputs;
}

std::shared_ptr<ReportQueue> merge(const std::vector<std::shared_ptr<ReportQueue>>& fannedOut,
                                   TaskList& tasks) {
  auto waiter = std::make_shared<WaitGroup>();
  waiter->add(static_cast<int>(fannedOut.size()));
  auto fannedIn = std::make_shared<ReportQueue>();
  for (const std::shared_ptr<ReportQueue>& queue : fannedOut) {
    tasks.emplace_back([queue, fannedIn, waiter] {
      while (std::optional<std::unique_ptr<GitReport>> report = queue->receive()) {
        fannedIn->send(std::move(*report));
      }
      waiter->done();
    });
  }
  tasks.emplace_back([fannedIn, waiter] {
    waiter->wait();
    fannedIn->close();
  });
  return fannedIn;
}

}  // namespace sightcheck
