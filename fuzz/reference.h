#pragma once

// Small re-implementations of the tool's text rules, written apart from the tool's code so that
// a target can compare the two.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace fuzzing {

// The pieces of s between its separator bytes, empty ones included.
inline std::vector<std::string> splitAt(std::string_view s, char separator) {
  std::vector<std::string> pieces(1);
  for (const char c : s) {
    if (c == separator)
      pieces.emplace_back();
    else
      pieces.back().push_back(c);
  }
  return pieces;
}

// Lexical cleaning on a stack of path elements.
inline std::string clean(std::string_view path) {
  const bool rooted = !path.empty() && path[0] == '/';
  std::vector<std::string> kept;
  for (const std::string& element : splitAt(path, '/')) {
    if (element.empty() || element == ".")
      continue;
    if (element != "..") {
      kept.push_back(element);
    } else if (!kept.empty() && kept.back() != "..") {
      kept.pop_back();
    } else if (!rooted) {
      kept.push_back(element);
    }
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < kept.size(); ++i) {
    if (i > 0)
      out.push_back('/');
    out.append(kept[i]);
  }
  return out.empty() ? "." : out;
}

}  // namespace fuzzing
