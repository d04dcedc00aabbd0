/*
 * Remembers which command each worker runs and logs those commands when progress lines stop
 * coming. Workers update their slots and the progress count under one mutex, while the thread in
 * watch sleeps until its next deadline, new progress or the finish. Progress starts the silence
 * afresh.
 */
#include "watch.h"

#include "log.h"

namespace sightcheck {

std::string stillRunningLine(RunningProbes::Clock::duration ran, std::string_view command,
                             std::string_view path) {
  // Rounded, as a reader counts: a command that began just after the last progress line has run
  // 10 s at the first notice, not 9 s.
  const auto seconds = std::chrono::round<std::chrono::seconds>(ran);
  return formatText("Still running after %ds: %s in %s",
                    {static_cast<long>(seconds.count()), command, path});
}

RunningProbes::RunningProbes(size_t workers, Clock::duration quiet, Clock::duration repeat)
    : quiet(quiet), repeat(repeat), running(workers) {}

void RunningProbes::begin(long worker, const std::string& path, std::string_view command) {
  std::lock_guard<std::mutex> lock(mutex);
  // An id outside the table is ignored; a valid one overwrites its slot and restarts the clock.
  if (worker >= 0 && static_cast<size_t>(worker) < running.size())
    running[static_cast<size_t>(worker)] = Running{path, std::string(command), Clock::now()};
}

void RunningProbes::end(long worker) {
  std::lock_guard<std::mutex> lock(mutex);
  if (worker >= 0 && static_cast<size_t>(worker) < running.size())
    running[static_cast<size_t>(worker)].reset();
}

void RunningProbes::progressed() {
  std::lock_guard<std::mutex> lock(mutex);
  lastProgress = Clock::now();
  // A count, not a flag: watch compares it with the last value it saw, so progress made while it
  // is logging is not lost.
  ++progressCount;
  changed.notify_all();
}

void RunningProbes::finish() {
  std::lock_guard<std::mutex> lock(mutex);
  finished = true;
  changed.notify_all();
}

void RunningProbes::watch() {
  std::unique_lock<std::mutex> lock(mutex);
  std::optional<Clock::time_point> lastNotice;  // within the current silence
  unsigned long seen = progressCount;
  while (!finished) {
    // With quiet at 10 s and repeat at 30 s, for example, a silence brings notices after about 10,
    // 40 and 70 s.
    const Clock::time_point due = lastNotice ? *lastNotice + repeat : lastProgress + quiet;
    changed.wait_until(lock, due, [&] { return finished || progressCount != seen; });
    if (finished)
      break;
    if (progressCount != seen) {
      seen = progressCount;
      lastNotice.reset();
      continue;
    }
    if (Clock::now() < due)
      continue;
    const Clock::time_point now = Clock::now();
    // Set even when no command is running, so the next look comes after repeat either way.
    lastNotice = now;
    std::vector<std::string> notices;
    for (const std::optional<Running>& probe : running) {
      if (!probe)
        continue;
      // The line is built as a string of its own, so the slot may change once the lock is
      // released.
      notices.push_back(stillRunningLine(now - probe->since, probe->command, probe->path));
    }
    // Not under the lock: the workers must not wait for the console.
    lock.unlock();
    for (const std::string& notice : notices)
      logLine(notice);
    // A wake-up sent meanwhile is not missed, since the loop and the wait test the state before
    // sleeping.
    lock.lock();
  }
}

}  // namespace sightcheck
