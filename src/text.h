#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "result.h"

namespace sightcheck {

// Purely textual path normalisation: no file system access, no symbolic links resolved.
std::string lexicalClean(std::string_view path);

// Joins with one slash and cleans lexically.
std::string joinPath(std::string_view dir, std::string_view name);

// Which file a path names, following symbolic links: two paths of one working copy (a link, a
// bind mount, another spelling) have the same.
struct FileIdentity {
  dev_t device;
  ino_t inode;
  bool operator==(const FileIdentity&) const = default;
};
std::optional<FileIdentity> identityOf(const std::string& path);

// The tool's working directory as the system reports it; empty when it cannot be had.
std::string currentDirectory();

// path made absolute against the working directory ($PWD when it names the same directory as
// "."), then cleaned lexically. When no working directory can be had the cleaned relative path
// is kept, so no probe runs in an unrelated directory.
std::string absolutePath(const std::string& path);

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

// "WHAT: reason" for a failed system call, carrying the errno as its code.
Error systemError(const std::string& what, int errnum);

// The system's descriptions start with a capital ("Killed"); users see them lowered, but a word
// in capitals ("CPU time limit exceeded", "I/O possible") keeps its case.
std::string lowerInitial(std::string text);

}  // namespace sightcheck
