/*
 * Takes listed paths from one queue, probes each with a series of git commands and sends the
 * reports on through another. One probe can answer for several paths, whose entries are copies of
 * its report. A path that could not be probed gets a report in which each step has failed with the
 * same error.
 */
#include "worker.h"

#include <algorithm>

#include "log.h"
#include "stop.h"

namespace sightcheck {

Worker NewWorker(long id, std::shared_ptr<PathQueue> in, std::shared_ptr<ReportQueue> out) {
  return Worker{id, std::move(in), std::move(out), nullptr};
}

void Worker::Start() {
  while (std::optional<ListedPath> listed = in->receive()) {
    // listed keeps the lock alive while git borrows it through a plain pointer.
    std::unique_ptr<GitReport> report = git(listed->path, listed->fetchLock.get());
    // The stop ended this probe's children and ends the tool: nothing more is worth reporting.
    if (stopping())
      break;
    for (std::unique_ptr<GitReport>& entry : entriesOf(std::move(report), listed->further))
      out->send(std::move(entry));
  }
  // Reached both when the queue has no more paths and after a stop.
  out->close();
}

std::unique_ptr<GitReport> Worker::git(const std::string& path, std::mutex* fetchLock) {
  auto report = std::make_unique<GitReport>();
  report->RepoPath = path;
  const auto next = [&](std::string_view command) {
    // Without a running table the probe works the same but is not watched.
    if (running)
      running->begin(id, report->RepoPath, command);
  };
  next(gitSkipCommand);
  // When this answers true the other commands are not run, yet the progress line below is still
  // logged.
  if (!report->GitSkipStatus()) {
    next(gitRemoteCommand);
    report->GitRemote();
    next(gitStatusCommand);
    report->GitStatus();
    {
      // The first fetch of a shared set of references brings the news; the next ones find it.
      std::unique_lock<std::mutex> fetching;
      // Without a lock, fetching holds nothing. Otherwise the closing brace releases it, so other
      // paths wait for the fetch only and not for the commands after it.
      if (fetchLock != nullptr)
        fetching = std::unique_lock<std::mutex>(*fetchLock);
      // Announced once the lock is held, so the time shown for the fetch leaves out the wait for
      // the lock.
      next(gitFetchCommand);
      report->GitFetch();
    }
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

std::vector<std::unique_ptr<GitReport>> entriesOf(std::unique_ptr<GitReport> report,
                                                  const std::vector<std::string>& further) {
  std::vector<std::unique_ptr<GitReport>> reports;
  reports.reserve(further.size() + 1);
  for (const std::string& path : further) {
    reports.push_back(std::make_unique<GitReport>(*report));
    reports.back()->RepoPath = path;
    reports.back()->repeatedEntry = true;
    logLine(reports.back()->Progress());
  }
  // Moved last, because the copies above are made from it; two further paths give three entries,
  // with the probed one at the end.
  reports.push_back(std::move(report));
  return reports;
}

std::unique_ptr<GitReport> unprobedReport(const std::string& path, const Error& error) {
  auto report = std::make_unique<GitReport>();
  report->RepoPath = path;
  // One result, holding only the error, goes through the same readers in the order git runs the
  // commands; the skip answer is dropped so that the rest are filled in too.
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
