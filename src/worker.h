#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "channel.h"
#include "git.h"
#include "watch.h"

namespace sightcheck {

// A working copy to probe, at the path of the first entry of the run's list that names it, and
// the further entries that name it too: each entry gets its own report and progress line, from
// one probe.
struct ListedPath {
  std::string path;                  // absolute and cleaned
  std::vector<std::string> further;  // the further entries' paths, absolute and cleaned
  // Held around the fetch, and shared by the working copies that share one set of references:
  // two fetches at once would fight over their locks. None: nobody to share with.
  std::shared_ptr<std::mutex> fetchLock;
};

using PathQueue = Channel<ListedPath>;
using ReportQueue = Channel<std::unique_ptr<GitReport>>;

// One of the pool's workers: takes paths until the path queue ends, hands each report on.
struct Worker {
  long id;
  std::shared_ptr<PathQueue> in;
  std::shared_ptr<ReportQueue> out;
  std::shared_ptr<RunningProbes> running;  // none: nobody watches

  // Body of the worker task; closes out when in has ended. Sends one report per entry.
  void Start();

  // Probes the repository at path (absolute and cleaned already) and logs its progress line; the
  // fetch runs under fetchLock, when there is one.
  std::unique_ptr<GitReport> git(const std::string& path, std::mutex* fetchLock = nullptr);
};

Worker NewWorker(long id, std::shared_ptr<PathQueue> in, std::shared_ptr<ReportQueue> out);

// report for the first entry of its working copy, and a copy for each further one, under that
// entry's path and with its own progress line; report's own line is logged already.
std::vector<std::unique_ptr<GitReport>> entriesOf(std::unique_ptr<GitReport> report,
                                                  const std::vector<std::string>& further);

// The report of a repository no worker could probe: every probe failed with error. Logs its
// progress line.
std::unique_ptr<GitReport> unprobedReport(const std::string& path, const Error& error);

}  // namespace sightcheck
