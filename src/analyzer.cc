#include "analyzer.h"

#include <algorithm>
#include <mutex>
#include <numeric>
#include <system_error>
#include <tuple>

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

namespace {

using Identity = std::pair<dev_t, ino_t>;

// Where a working copy is first listed, where the list names it again, and the lock that its
// fetch shares with the copies that share its references (none: nobody to share with).
struct FirstEntry {
  size_t at;
  std::vector<size_t> further;
  std::shared_ptr<std::mutex> fetchLock;
};

// The distinct working copies in the order of their first entries. Positions rather than paths:
// the absolute paths are made again as each is handed out, not held from the start of the run
// to its end.
std::vector<FirstEntry> firstEntries(const std::vector<std::string>& paths) {
  // What names a working copy: its directory's identity, or its absolute path when it has none
  // to be found.
  struct Name {
    bool found;
    Identity identity;
    std::string absolute;
  };
  std::vector<Name> names;
  names.reserve(paths.size());
  for (const std::string& path : paths) {
    std::string absolute = absolutePath(path);
    if (const std::optional<FileIdentity> identity = identityOf(absolute)) {
      names.push_back(Name{true, {identity->device, identity->inode}, {}});
    } else {
      names.push_back(Name{false, {}, std::move(absolute)});
    }
  }
  const auto key = [&names](size_t i) {
    return std::tie(names[i].found, names[i].identity, names[i].absolute);
  };
  std::vector<size_t> order(paths.size());
  std::iota(order.begin(), order.end(), size_t{0});
  // Stable, so each group of equal names starts with its first entry.
  std::stable_sort(order.begin(), order.end(),
                   [&key](size_t a, size_t b) { return key(a) < key(b); });
  std::vector<FirstEntry> firsts;
  for (size_t i = 0; i < order.size(); ++i) {
    if (i > 0 && key(order[i]) == key(order[i - 1])) {
      firsts.back().further.push_back(order[i]);
    } else {
      firsts.push_back(FirstEntry{order[i], {}, nullptr});
    }
  }
  std::sort(firsts.begin(), firsts.end(),
            [](const FirstEntry& a, const FirstEntry& b) { return a.at < b.at; });
  // A lock only where working copies share their references: most have their own.
  std::vector<std::pair<Identity, size_t>> references;
  for (size_t i = 0; i < firsts.size(); ++i) {
    if (const std::optional<FileIdentity> found = referencesOf(absolutePath(paths[firsts[i].at])))
      references.emplace_back(Identity{found->device, found->inode}, i);
  }
  std::sort(references.begin(), references.end());
  for (size_t i = 1; i < references.size(); ++i) {
    if (references[i].first != references[i - 1].first)
      continue;
    std::shared_ptr<std::mutex>& shared = firsts[references[i - 1].second].fetchLock;
    if (!shared)
      shared = std::make_shared<std::mutex>();
    firsts[references[i].second].fetchLock = shared;
  }
  return firsts;
}

ListedPath listedAt(const std::vector<std::string>& paths, const FirstEntry& first) {
  ListedPath listed{absolutePath(paths[first.at]), {}, first.fetchLock};
  for (const size_t at : first.further)
    listed.further.push_back(absolutePath(paths[at]));
  return listed;
}

}  // namespace

std::vector<ListedPath> distinctPaths(const std::vector<std::string>& paths) {
  std::vector<ListedPath> distinct;
  for (const FirstEntry& first : firstEntries(paths))
    distinct.push_back(listedAt(paths, first));
  return distinct;
}

void Analyzer::loadInputs(const std::vector<std::string>& paths) {
  // Two git commands at once in one repository fight over its locks (a second fetch fails on
  // the ref lock), and one after the other the second finds nothing new: probe each working copy
  // once, however the list reaches it.
  for (const FirstEntry& first : firstEntries(paths)) {
    if (stopping())
      break;
    workerInput->send(listedAt(paths, first));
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
