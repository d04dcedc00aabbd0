#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "config.h"
#include "git.h"
#include "map.h"

namespace sightcheck {

// The record that carries a run from discovery to the review log entry.
struct SightChecker {
  Config* config;
  std::vector<std::string> repoPaths;
  TextMap erred;
  TextMap messy;
  TextMap ahead;
  TextMap behind;
  TextMap fetched;
  TextMap journal;
  TextMap skipped;

  // The pause after each GUI start; tests shorten it.
  std::chrono::nanoseconds reviewPause = std::chrono::milliseconds(250);

  void GitAnalyzeAll();
  void ReviewAll();
  void PrintCodeReviewLogEntry();

  // Logs the error lines and fills the seven maps from sorted reports, taking their texts.
  void classify(std::vector<std::unique_ptr<GitReport>> reports);
};

// Discovers the repositories named by config; the maps start empty.
SightChecker NewSightChecker(Config& config);

}  // namespace sightcheck
