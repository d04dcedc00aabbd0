#include "review.h"

#include <time.h>

#include <array>
#include <thread>

#include "analyzer.h"
#include "io.h"
#include "log.h"
#include "stop.h"

namespace sightcheck {

namespace {

void append(TextMap& m, const std::string& key, const std::string& text) {
  m[key] += text;
}

std::string entryDate() {
  const time_t now = time(nullptr);
  struct tm local {};
  localtime_r(&now, &local);
  char date[32];
  strftime(date, sizeof date, "%Y-%m-%d", &local);
  return date;
}

// The failures that make a repository erred, in the order they are logged and stored.
std::array<const std::string*, 3> errorsOf(const GitReport& report) {
  return {&report.StatusError, &report.FetchError, &report.RevListError};
}

std::string fetchedText(const GitReport& report, const Config& config) {
  if (!config.GitFetch || report.FetchOutput.empty())
    return {};
  return report.FetchOutput + report.RevListOutput;
}

// One way a repository can need a look, and the text a report adds to it (empty for none).
struct Category {
  TextMap SightChecker::*map;
  std::string_view summary;  // the format of its summary line, one "%d" for the count
  bool reviewed;             // its repositories are opened in the client
  std::string (*take)(const GitReport& report, const Config& config);
};

// In the order of the summaries.
const Category categories[] = {
    {&SightChecker::erred, "Repositories with git errors: %d", true,
     [](const GitReport& r, const Config&) {
       std::string text;
       for (const std::string* error : errorsOf(r))
         text += *error;
       return text;
     }},
    {&SightChecker::messy, "Repositories with uncommitted changes: %d", true,
     [](const GitReport& r, const Config&) { return r.StatusOutput; }},
    {&SightChecker::ahead, "Repositories ahead of origin master: %d", true,
     [](const GitReport& r, const Config&) { return r.RevListAhead; }},
    {&SightChecker::behind, "Repositories behind origin master: %d", true,
     [](const GitReport& r, const Config&) { return r.RevListBehind; }},
    {&SightChecker::fetched, "Repositories with new content since the last review: %d", true,
     fetchedText},
    {&SightChecker::journal, "Repositories to be included in the final report: %d", true,
     [](const GitReport& r, const Config& c) {
       if (r.RemoteOutput.find("bramblecote") == std::string::npos)
         return std::string();
       return fetchedText(r, c);
     }},
    {&SightChecker::skipped, "Repositories that were skipped: %d", false,
     [](const GitReport& r, const Config&) { return r.SkipOutput; }},
};

}  // namespace

SightChecker NewSightChecker(Config& config) {
  SightChecker checker{};
  checker.config = &config;
  checker.repoPaths = collectGitRepositories(config.GitRepositoryRoots);
  std::vector<std::string> explicitPaths = filterGitRepositories(config.GitRepositoryPaths);
  checker.repoPaths.insert(checker.repoPaths.end(), std::make_move_iterator(explicitPaths.begin()),
                           std::make_move_iterator(explicitPaths.end()));
  return checker;
}

void SightChecker::GitAnalyzeAll() {
  logFormat("Analyzing %d git repositories...", repoPaths.size());
  logLine(
      "Legend: [!] = error; [M] = messy; [A] = ahead; [B] = behind; [F] = fetched; [S] = skipped;");
  Analyzer analyzer = NewAnalyzer(workerCount);
  classify(analyzer.AnalyzeAll(repoPaths));
}

void SightChecker::classify(const std::vector<std::unique_ptr<GitReport>>& reports) {
  for (const std::unique_ptr<GitReport>& report : reports) {
    const std::string& p = report->RepoPath;
    for (const std::string* error : errorsOf(*report)) {
      if (!error->empty())
        logLine(p, *error);
    }
    for (const Category& category : categories) {
      std::string text = category.take(*report, *config);
      if (!text.empty())
        append(this->*category.map, p, text);
    }
  }
}

void SightChecker::ReviewAll() {
  std::vector<const TextMap*> reviewed;
  for (const Category& category : categories) {
    if (category.reviewed)
      reviewed.push_back(&(this->*category.map));
  }
  const std::vector<std::string> reviewable = sortUniqueKeys(reviewed);
  if (reviewable.empty()) {
    logLine("Nothing to review at this time.");
    return;
  }
  for (const Category& category : categories)
    printMapKeys(this->*category.map, category.summary);
  printStrings(reviewable, "Repositories to be reviewed: %d");
  prompt(formatText("Press <ENTER> to initiate the review process (will open %d review windows)...",
                    {reviewable.size()}));
  for (const std::string& path : reviewable) {
    logFormat("Opening %s at %s", config->GitGUILauncher, path);
    if (std::optional<Error> error = runGUI(config->GitGUILauncher, path)) {
      logLine("Failed to open git GUI:", *error);
    }
    std::this_thread::sleep_for(reviewPause);
  }
}

void SightChecker::PrintCodeReviewLogEntry() {
  if (journal.empty())
    return;
  OutputDestination destination = config->OpenOutputWriter();
  prompt("Press <ENTER> to conclude review process and print code review log entry...");

  // The date is that of the ENTER, not of the start of the run.
  std::vector<std::string> pieces = {"\n", "\n", "## " + entryDate() + "\n", "\n"};
  // Sorted by path, so two runs over the same state write the same entry.
  for (const std::string& path : mapKeys(journal))
    pieces.push_back(journal.at(path) + "\n");

  std::optional<Error> failure;
  {
    // A file write does not block; standard output may be a pipe nobody reads, so no deferral.
    std::optional<SignalsDeferred> deferred;
    if (!destination.isStandardOutput())
      deferred.emplace();
    for (const std::string& piece : pieces) {
      std::optional<Error> error = destination.write(piece);
      if (error && !failure)
        failure = std::move(error);
    }
  }
  std::optional<Error> closing = destination.close();
  if (closing && !failure)
    failure = std::move(closing);
  if (!failure)
    return;

  // A lost entry must not pass for a written one.
  logLine("Could not write code review log entry:", *failure);
  if (destination.isStandardOutput())
    return;
  logLine("Final report will appear in stdout.");
  OutputDestination fallback = OutputDestination::standardOutput();
  for (const std::string& piece : pieces) {
    if (std::optional<Error> error = fallback.write(piece)) {
      logLine("Could not write code review log entry:", *error);
      break;
    }
  }
  if (std::optional<Error> error = fallback.close()) {
    logLine("Could not write code review log entry:", *error);
  }
}

}  // namespace sightcheck
