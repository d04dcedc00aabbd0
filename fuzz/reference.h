#pragma once

// Small re-implementations of the tool's text rules, written apart from the tool's code so that
// a target can compare the two.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace fuzzing {

// Length of the Unicode white-space character at s[i], or 0. Each one is matched as its UTF-8
// bytes, so invalid UTF-8 never matches.
inline size_t spaceAt(std::string_view s, size_t i) {
  static constexpr std::string_view spaces[] = {
      "\t",           "\n",           "\v",
      "\f",           "\r",           " ",
      "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80",
      "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",
      "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85",
      "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
      "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8",
      "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F",
      "\xE3\x80\x80",
  };
  if (i >= s.size())
    return 0;
  // Every one of them starts with one of these bytes; most bytes are none of them.
  const auto first = static_cast<unsigned char>(s[i]);
  if (!((first >= '\t' && first <= '\r') || first == ' ' || first == 0xC2 ||
        (first >= 0xE1 && first <= 0xE3)))
    return 0;
  for (const std::string_view space : spaces) {
    if (s.substr(i, space.size()) == space)
      return space.size();
  }
  return 0;
}

// The words between runs of white space.
inline std::vector<std::string> fields(std::string_view s) {
  std::vector<std::string> words;
  std::string word;
  bool inWord = false;
  for (size_t i = 0; i < s.size();) {
    if (const size_t space = spaceAt(s, i)) {
      if (inWord)
        words.push_back(word);
      word.clear();
      inWord = false;
      i += space;
    } else {
      word.push_back(s[i]);
      inWord = true;
      ++i;
    }
  }
  if (inWord)
    words.push_back(word);
  return words;
}

// s without the white space at either end.
inline std::string_view trim(std::string_view s) {
  size_t begin = 0;
  while (const size_t space = spaceAt(s, begin))
    begin += space;
  size_t end = begin;
  for (size_t i = begin; i < s.size();) {
    if (const size_t space = spaceAt(s, i)) {
      i += space;
    } else {
      end = ++i;
    }
  }
  return s.substr(begin, end - begin);
}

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
