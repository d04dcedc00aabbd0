#include "worker.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>

#include "fd.h"
#include "log.h"
#include "process.h"
#include "stop.h"
#include "text.h"

namespace sightcheck {

namespace {

bool sameFile(const char* a, const char* b) {
  struct stat first {};
  struct stat second {};
  return stat(a, &first) == 0 && stat(b, &second) == 0 && first.st_dev == second.st_dev &&
         first.st_ino == second.st_ino;
}

// $PWD keeps the user's spelling of the directory (symbolic links included) when it is true.
std::string findWorkingDirectory() {
  const char* pwd = std::getenv("PWD");
  if (pwd != nullptr && pwd[0] == '/' && sameFile(pwd, "."))
    return pwd;
  return currentDirectory();
}

}  // namespace

std::string absolutePath(const std::string& path) {
  if (!path.empty() && path[0] == '/')
    return lexicalClean(path);
  // The tool never changes its directory, so one look serves the whole run.
  static const std::string workingDirectory = findWorkingDirectory();
  if (workingDirectory.empty())
    return lexicalClean(path);
  return joinPath(workingDirectory, path);
}

Worker NewWorker(long id, std::shared_ptr<PathQueue> in, std::shared_ptr<ReportQueue> out) {
  return Worker{id, std::move(in), std::move(out), nullptr};
}

void Worker::Start() {
  while (std::optional<ListedPath> listed = in->receive()) {
    std::unique_ptr<GitReport> report = git(listed->path);
    // The stop ended this probe's children and ends the tool: nothing more is worth reporting.
    if (stopping())
      break;
    for (std::unique_ptr<GitReport>& entry : entriesOf(std::move(report), listed->entries))
      out->send(std::move(entry));
  }
  out->close();
}

std::unique_ptr<GitReport> Worker::git(const std::string& path) {
  auto report = std::make_unique<GitReport>();
  report->RepoPath = absolutePath(path);
  const auto next = [&](std::string_view command) {
    if (running)
      running->begin(id, report->RepoPath, command);
  };
  next(gitSkipCommand);
  if (!report->GitSkipStatus()) {
    next(gitRemoteCommand);
    report->GitRemote();
    next(gitStatusCommand);
    report->GitStatus();
    next(gitFetchCommand);
    report->GitFetch();
    next(gitRevListCommand);
    report->GitRevList();
  }
  // After a stop the probes fail only because the stop ended their children.
  if (!stopping())
    logLine(report->Progress());
  if (running) {
    running->end(id);
    running->progressed();
  }
  return report;
}

RunningProbes::RunningProbes(size_t workers, Clock::duration quiet, Clock::duration repeat)
    : quiet(quiet), repeat(repeat), running(workers) {}

void RunningProbes::begin(long worker, const std::string& path, std::string_view command) {
  std::lock_guard<std::mutex> lock(mutex);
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
    lastNotice = now;
    std::vector<std::string> notices;
    for (const std::optional<Running>& probe : running) {
      if (!probe)
        continue;
      const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now - probe->since);
      notices.push_back(
          formatText("Still running after %ds: %s in %s",
                     {static_cast<long>(seconds.count()), probe->command, probe->path}));
    }
    // Not under the lock: the workers must not wait for the console.
    lock.unlock();
    for (const std::string& notice : notices)
      logLine(notice);
    lock.lock();
  }
}

std::vector<std::unique_ptr<GitReport>> entriesOf(std::unique_ptr<GitReport> report,
                                                  size_t entries) {
  std::vector<std::unique_ptr<GitReport>> reports;
  reports.reserve(std::max<size_t>(entries, 1));
  for (size_t repeat = 1; repeat < entries; ++repeat) {
    logLine(report->Progress());
    reports.push_back(std::make_unique<GitReport>(*report));
    reports.back()->repeatedEntry = true;
  }
  reports.push_back(std::move(report));
  return reports;
}

std::unique_ptr<GitReport> unprobedReport(const std::string& path, const Error& error) {
  auto report = std::make_unique<GitReport>();
  report->RepoPath = path;
  const Executed failed{{}, error};
  (void)report->readSkipStatus(gitSkipCommand, failed);
  report->readRemote(gitRemoteCommand, failed);
  report->readStatus(gitStatusCommand, failed);
  report->readFetch(gitFetchCommand, failed);
  report->readRevList(gitRevListCommand, failed);
  logLine(report->Progress());
  return report;
}

}  // namespace sightcheck
