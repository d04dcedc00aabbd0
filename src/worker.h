#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "channel.h"
#include "git.h"
#include "watch.h"

namespace sightcheck {

// A repository to probe and how many entries of the run's list name it: each entry gets its own
// report and progress line, from one probe.
struct ListedPath {
  std::string path;
  size_t entries = 1;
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

  // Probes the repository at path (absolute and cleaned already) and logs its progress line.
  std::unique_ptr<GitReport> git(const std::string& path);
};

Worker NewWorker(long id, std::shared_ptr<PathQueue> in, std::shared_ptr<ReportQueue> out);

// report for the first of entries entries of its path, and a copy for each further one with its
// own progress line; report's own line is logged already.
std::vector<std::unique_ptr<GitReport>> entriesOf(std::unique_ptr<GitReport> report,
                                                  size_t entries);

// The report of a repository no worker could probe: every probe failed with error. Logs its
// progress line.
std::unique_ptr<GitReport> unprobedReport(const std::string& path, const Error& error);

}  // namespace sightcheck
