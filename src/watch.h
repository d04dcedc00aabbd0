#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sightcheck {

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

// The watch's line for a command that has run for ran, in whole seconds as a reader rounds them.
std::string stillRunningLine(RunningProbes::Clock::duration ran, std::string_view command,
                             std::string_view path);

}  // namespace sightcheck
