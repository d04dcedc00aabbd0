#pragma once

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace sightcheck {

using TextMap = std::unordered_map<std::string, std::string>;

// The union of the keys of all maps, each once, in byte order.
std::vector<std::string> sortUniqueKeys(const std::vector<const TextMap*>& maps);

// The keys of m in byte order.
std::vector<std::string> mapKeys(const TextMap& m);

void printMapKeys(const TextMap& m, std::string_view preamble);

// preamble (a format holding one "%d") with the count, then one line per path, two blanks first.
void printStrings(const std::vector<std::string>& paths, std::string_view preamble);

}  // namespace sightcheck
