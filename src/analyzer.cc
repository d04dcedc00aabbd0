#include "analyzer.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <system_error>
#include <unordered_map>

#include "io.h"
#include "log.h"
#include "stop.h"
#include "text.h"

namespace sightcheck {

std::optional<Error> startThread(TaskList& tasks, std::function<void()> body) {
  // std::thread reports a refused pthread_create only by throwing.
  try {
    tasks.emplace_back(std::move(body));
  } catch (const std::system_error& e) {
    return systemError("start thread", e.code().value());
  }
  return std::nullopt;
}

Analyzer NewAnalyzer(long workerCount) {
  return Analyzer{workerCount, std::make_shared<PathQueue>()};
}

std::vector<std::unique_ptr<GitReport>> Analyzer::AnalyzeAll(
    const std::vector<std::string>& paths) {
  const long workers = std::max(workerCount, 0L);
  TaskList tasks;
  tasks.reserve(static_cast<size_t>(2 * workers + 3));
  // A thread the system refuses (a process limit) must leave no task waiting for it, so each
  // task starts after the ones it hands its items to: the closing task first, each worker after
  // its forwarding task. The feeder only waits for a worker, and an unused path queue is closed.
  std::optional<Error> refused;
  long started = 0;
  auto running = std::make_shared<RunningProbes>(static_cast<size_t>(workers), stillRunningAfter,
                                                 stillRunningEvery);
  Result<Merge> merged = merge(workers, tasks, startTask);
  if (!merged.ok()) {
    refused = merged.error();
  } else if (std::optional<Error> error = startTask(tasks, [this, &paths] { loadInputs(paths); })) {
    refused = std::move(error);
    merged.value().withoutForwarders(workers);
  } else {
    started = startWorkers(tasks, merged.value(), running, refused);
  }
  // Only a help to the user: without a thread for it the run goes on unwatched.
  if (started > 0)
    (void)startTask(tasks, [running] { running->watch(); });
  if (started == 0) {
    workerInput->close();
    if (refused)
      logFormat("No worker could be started: %v", *refused);
  } else if (refused) {
    logFormat("Only %d of %d workers could be started: %v", started, workers, *refused);
  }

  std::vector<std::unique_ptr<GitReport>> fetches;
  fetches.reserve(paths.size());
  if (merged.ok()) {
    while (std::optional<std::unique_ptr<GitReport>> report = merged.value().fannedIn->receive()) {
      fetches.push_back(std::move(*report));
    }
  }
  running->finish();
  // The merged queue ends only after every other task's last action; joining makes it certain.
  for (std::thread& task : tasks)
    task.join();
  if (started == 0 && refused) {
    for (const ListedPath& listed : distinctPaths(paths)) {
      for (std::unique_ptr<GitReport>& report :
           entriesOf(unprobedReport(listed.path, *refused), listed.further)) {
        fetches.push_back(std::move(report));
      }
    }
  }

  std::sort(fetches.begin(), fetches.end(),
            [](const std::unique_ptr<GitReport>& a, const std::unique_ptr<GitReport>& b) {
              return a->RepoPath < b->RepoPath;
            });
  return fetches;
}

std::vector<ListedPath> distinctPaths(const std::vector<std::string>& paths) {
  using Key = std::pair<dev_t, ino_t>;
  std::vector<ListedPath> distinct;
  // A working copy by its directory's identity, or by its absolute path when it has none to be
  // found; each maps to its index in distinct.
  std::map<Key, size_t> byIdentity;
  std::unordered_map<std::string, size_t> byPath;
  for (const std::string& path : paths) {
    std::string absolute = absolutePath(path);
    const std::optional<FileIdentity> identity = identityOf(absolute);
    const size_t index =
        identity ? byIdentity.try_emplace({identity->device, identity->inode}, distinct.size())
                       .first->second
                 : byPath.try_emplace(absolute, distinct.size()).first->second;
    if (index < distinct.size()) {
      distinct[index].further.push_back(std::move(absolute));
    } else {
      distinct.push_back(ListedPath{std::move(absolute), {}, nullptr});
    }
  }
  // A lock only where working copies share their references: most have their own.
  std::vector<std::optional<Key>> references(distinct.size());
  std::map<Key, std::shared_ptr<std::mutex>> fetchLocks;
  for (size_t i = 0; i < distinct.size(); ++i) {
    if (const std::optional<FileIdentity> found = referencesOf(distinct[i].path)) {
      references[i] = Key{found->device, found->inode};
      const auto [at, added] = fetchLocks.try_emplace(*references[i]);
      if (!added && !at->second)
        at->second = std::make_shared<std::mutex>();
    }
  }
  for (size_t i = 0; i < distinct.size(); ++i) {
    if (references[i])
      distinct[i].fetchLock = fetchLocks[*references[i]];
  }
  return distinct;
}

void Analyzer::loadInputs(const std::vector<std::string>& paths) {
  // Two git commands at once in one repository fight over its locks (a second fetch fails on
  // the ref lock), and one after the other the second finds nothing new: probe each working copy
  // once, however the list reaches it.
  for (ListedPath& listed : distinctPaths(paths)) {
    if (stopping())
      break;
    workerInput->send(std::move(listed));
  }
  workerInput->close();
}

long Analyzer::startWorkers(TaskList& tasks, const Merge& merged,
                            const std::shared_ptr<RunningProbes>& running,
                            std::optional<Error>& refused) {
  const long workers = std::max(workerCount, 0L);
  for (long x = 0; x < workers; ++x) {
    auto out = std::make_shared<ReportQueue>();
    refused = merged.forward(out, tasks, startTask);
    if (refused) {
      merged.withoutForwarders(workers - x);
      return x;
    }
    Worker worker = NewWorker(x, workerInput, out);
    worker.running = running;
    refused = startTask(tasks, [worker = std::move(worker)]() mutable { worker.Start(); });
    if (refused) {
      // Nothing will ever be sent on it: its forwarding task ends at once.
      out->close();
      merged.withoutForwarders(workers - x - 1);
      return x;
    }
  }
  return workers;
}

Result<Merge> merge(long forwarders, TaskList& tasks, const TaskStarter& start) {
  Merge merged{std::make_shared<ReportQueue>(),
               std::make_shared<std::latch>(std::max(forwarders, 0L))};
  if (std::optional<Error> error =
          start(tasks, [fannedIn = merged.fannedIn, forwarding = merged.forwarding] {
            forwarding->wait();
            fannedIn->close();
          })) {
    return *error;
  }
  return merged;
}

std::optional<Error> Merge::forward(std::shared_ptr<ReportQueue> queue, TaskList& tasks,
                                    const TaskStarter& start) const {
  return start(tasks, [queue = std::move(queue), fannedIn = fannedIn, forwarding = forwarding] {
    while (std::optional<std::unique_ptr<GitReport>> report = queue->receive()) {
      fannedIn->send(std::move(*report));
    }
    forwarding->count_down();
  });
}

void Merge::withoutForwarders(long count) const {
  if (count > 0)
    forwarding->count_down(count);
}

}  // namespace sightcheck
