#include "review.h"

#include <time.h>

#include <algorithm>
#include <array>
#include <iterator>
#include <thread>

#include "analyzer.h"
#include "io.h"
#include "log.h"
#include "stop.h"

namespace sightcheck {

namespace {

void append(TextMap& m, const std::string& key, std::string text) {
  auto [entry, added] = m.try_emplace(key, std::move(text));
  if (!added)
    entry->second += text;
}

std::string entryDate() {
  const time_t now = time(nullptr);
  struct tm local {};
  localtime_r(&now, &local);
  char date[32];
  strftime(date, sizeof date, "%Y-%m-%d", &local);
  return date;
}

// What one report gives the categories. The texts that more than one row reads are built here,
// once, so that no row depends on another having run before it.
struct ReportTexts {
  GitReport& report;
  std::string errors;   // the failures that make a repository erred, in the order they are logged
  std::string fetched;  // fetch output and behind lines, when the fetch brought new content
};

// The failures that make a repository erred, in the order they are logged and stored.
std::array<const std::string*, 3> errorsOf(const GitReport& report) {
  return {&report.StatusError, &report.FetchError, &report.RevListError};
}

ReportTexts textsOf(GitReport& report, const Config& config) {
  ReportTexts texts{report, {}, {}};
  for (const std::string* error : errorsOf(report))
    texts.errors += *error;
  if (config.GitFetch && !report.FetchOutput.empty()) {
    // Sized once, and the fetch output's own buffer reused: it can be hundreds of megabytes.
    texts.fetched = std::move(report.FetchOutput);
    texts.fetched.reserve(texts.fetched.size() + report.RevListOutput.size());
    texts.fetched += report.RevListOutput;
  }
  return texts;
}

// One way a repository can need a look, and where a report's text for it stands (none: the
// report adds nothing).
struct Category {
  TextMap SightChecker::*map;
  std::string_view summary;  // the format of its summary line, one "%d" for the count
  bool reviewed;             // its repositories are opened in the client
  std::string* (*text)(ReportTexts& texts);
};

// In the order of the summaries.
const Category categories[] = {
    {&SightChecker::erred, "Repositories with git errors: %d", true,
     [](ReportTexts& t) { return &t.errors; }},
    {&SightChecker::messy, "Repositories with uncommitted changes: %d", true,
     [](ReportTexts& t) { return &t.report.StatusOutput; }},
    {&SightChecker::ahead, "Repositories ahead of origin master: %d", true,
     [](ReportTexts& t) { return &t.report.RevListAhead; }},
    {&SightChecker::behind, "Repositories behind origin master: %d", true,
     [](ReportTexts& t) { return &t.report.RevListBehind; }},
    {&SightChecker::fetched, "Repositories with new content since the last review: %d", true,
     [](ReportTexts& t) { return &t.fetched; }},
    {&SightChecker::journal, "Repositories to be included in the final report: %d", true,
     [](ReportTexts& t) {
       return t.report.RemoteOutput.find("bramblecote") == std::string::npos ? nullptr : &t.fetched;
     }},
    {&SightChecker::skipped, "Repositories that were skipped: %d", false,
     [](ReportTexts& t) { return &t.report.SkipOutput; }},
};

constexpr size_t categoryCount = std::size(categories);

// The entry as the pieces of one gathered write: big texts by reference, so that the entry
// holds no second copy of them, and the small ones copied together, so that it takes few pieces.
class EntryPieces {
 public:
  void add(std::string_view text) {
    if (text.size() >= bigText) {
      parts.push_back(Part{text, 0, 0});
      return;
    }
    if (parts.empty() || parts.back().big.data() != nullptr)
      parts.push_back(Part{{}, gathered.size(), 0});
    gathered += text;
    parts.back().size += text.size();
  }

  // Valid while this and the texts added live, and until the next add.
  std::vector<std::string_view> pieces() const {
    std::vector<std::string_view> views;
    views.reserve(parts.size());
    for (const Part& part : parts) {
      views.push_back(part.big.data() != nullptr
                          ? part.big
                          : std::string_view(gathered).substr(part.offset, part.size));
    }
    return views;
  }

 private:
  static constexpr size_t bigText = 64 * 1024;
  struct Part {
    std::string_view big;  // a text by reference; null for a run of gathered
    size_t offset;
    size_t size;
  };
  std::string gathered;
  std::vector<Part> parts;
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

void SightChecker::classify(std::vector<std::unique_ptr<GitReport>> reports) {
  for (std::unique_ptr<GitReport>& report : reports) {
    const std::string& p = report->RepoPath;
    for (const std::string* error : errorsOf(*report)) {
      if (!error->empty())
        logLine(p, *error);
    }
    // Its probe was the first entry's: appending its copy would put the same fetch output into
    // the journal twice.
    if (report->repeatedEntry) {
      report.reset();
      continue;
    }
    ReportTexts texts = textsOf(*report, *config);
    std::array<std::string*, categoryCount> taken{};
    for (size_t i = 0; i < categoryCount; ++i)
      taken[i] = categories[i].text(texts);
    for (size_t i = 0; i < categoryCount; ++i) {
      if (taken[i] == nullptr || taken[i]->empty())
        continue;
      // Moved to the last category that takes it, copied to the others.
      const bool takenLater = std::find(taken.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                                        taken.end(), taken[i]) != taken.end();
      append(this->*categories[i].map, p, takenLater ? *taken[i] : std::move(*taken[i]));
    }
    // What is left of it is not needed again.
    report.reset();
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
    std::optional<Error> error = runGUI(config->GitGUILauncher, path);
    // A stop ended the client: no failure to report, no further window, and the tool ends.
    awaitStopIfBegun();
    if (error) {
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
  // An editor may have saved the journal meanwhile by renaming a new file over it.
  destination = config->ReopenReplacedOutput(std::move(destination));

  // The date is that of the ENTER, not of the start of the run.
  EntryPieces entry;
  entry.add("\n\n## " + entryDate() + "\n\n");
  // Sorted by path, so two runs over the same state write the same entry.
  for (const std::string& path : mapKeys(journal)) {
    entry.add(journal.at(path));
    entry.add("\n");
  }
  const std::vector<std::string_view> pieces = entry.pieces();

  std::optional<Error> failure = destination.write(pieces);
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
  if (std::optional<Error> error = fallback.write(pieces)) {
    logLine("Could not write code review log entry:", *error);
  }
  if (std::optional<Error> error = fallback.close()) {
    logLine("Could not write code review log entry:", *error);
  }
}

}  // namespace sightcheck
