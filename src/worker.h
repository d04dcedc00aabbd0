#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "channel.h"
#include "git.h"

namespace sightcheck {

// A repository to probe and how many entries of the run's list name it: each entry gets its own
// report and progress line, from one probe.
struct ListedPath {
  std::string path;
  size_t entries = 1;
};

using PathQueue = Channel<ListedPath>;
using ReportQueue = Channel<std::unique_ptr<GitReport>>;

// The command each worker runs now. A command may run for ever (a stalled remote), so when the
// console has been silent for a while the watch names what holds the run.
class RunningProbes {
 public:
  using Clock = std::chrono::steady_clock;

  RunningProbes(size_t workers, Clock::duration quiet, Clock::duration repeat);

  // Worker worker starts command in path; its previous command has ended.
  void begin(long worker, const std::string& path, std::string_view command);
  // Worker worker runs nothing now.
  void end(long worker);
  // A progress line was printed.
  void progressed();

  // Body of the watch task, until finish: once no progress line has come for quiet, logs one
  // line per running command with how long it has run, then again every repeat while the
  // silence lasts.
  void watch();
  void finish();

 private:
  struct Running {
    std::string path;
    std::string command;
    Clock::time_point since;
  };

  const Clock::duration quiet;
  const Clock::duration repeat;
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::optional<Running>> running;  // by worker id
  Clock::time_point lastProgress = Clock::now();
  unsigned long progressCount = 0;
  bool finished = false;
};

// One of the pool's workers: takes paths until the path queue ends, hands each report on.
struct Worker {
  long id;
  std::shared_ptr<PathQueue> in;
  std::shared_ptr<ReportQueue> out;
  std::shared_ptr<RunningProbes> running;  // none: nobody watches

  // Body of the worker task; closes out when in has ended. Sends one report per entry.
  void Start();

  // Probes one repository and logs its progress line.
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

// path made absolute against the working directory ($PWD when it names the same directory as
// "."), then cleaned lexically. When no working directory can be had the cleaned relative path
// is kept, so no probe runs in an unrelated directory.
std::string absolutePath(const std::string& path);

}  // namespace sightcheck
