/*
 * Lists the keys of hash maps in sorted order and logs such lists. The maps iterate in no
 * specified order, so sorting is what makes the output repeatable.
 */
#include "map.h"

#include <algorithm>
#include <unordered_set>

#include "log.h"

namespace sightcheck {

// Keys {b, a} and {a, c} give a, b, c; the pointers must not be null.
std::vector<std::string> sortUniqueKeys(const std::vector<const TextMap*>& maps) {
  std::unordered_set<std::string> unique;
  for (const TextMap* m : maps) {
    for (const auto& entry : *m)
      unique.insert(entry.first);
  }
  std::vector<std::string> keys(unique.begin(), unique.end());
  std::sort(keys.begin(), keys.end());
  return keys;
}

std::vector<std::string> mapKeys(const TextMap& m) {
  std::vector<std::string> keys;
  keys.reserve(m.size());
  for (const auto& entry : m)
    keys.push_back(entry.first);
  std::sort(keys.begin(), keys.end());
  return keys;
}

void printMapKeys(const TextMap& m, std::string_view preamble) {
  printStrings(mapKeys(m), preamble);
}

void printStrings(const std::vector<std::string>& paths, std::string_view preamble) {
  // The preamble is itself the format, so a literal percent in it must be doubled.
  logFormat(preamble, paths.size());
  for (const std::string& path : paths)
    logLine("  " + path);
}

}  // namespace sightcheck
