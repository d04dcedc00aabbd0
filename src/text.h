#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace sightcheck {

// Purely textual path normalisation: no file system access, no symbolic links resolved.
std::string lexicalClean(std::string_view path);

// Joins with one slash and cleans lexically.
std::string joinPath(std::string_view dir, std::string_view name);

// Length in bytes of the Unicode white-space character at s[i], or 0 when there is none there.
// Invalid UTF-8 is never white space.
size_t spaceLengthAt(std::string_view s, size_t i);

// Words separated by runs of Unicode white space; no empty words.
std::vector<std::string> splitFields(std::string_view s);

std::string_view trimSpace(std::string_view s);

// True when s holds nothing but Unicode white space (or nothing at all).
bool isBlank(std::string_view s);

// s between double quotes, with backslash escapes for quotes, backslashes and what is not
// printable (control characters, invalid UTF-8, non-printing code points).
std::string quote(std::string_view s);

// The system's text for an errno value, in lower case as users of the tool see it
// ("no such file or directory"). Safe to call from many threads.
std::string reasonText(int errnum);

}  // namespace sightcheck
