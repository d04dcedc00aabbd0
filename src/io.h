#pragma once

#include <optional>
#include <string>
#include <vector>

#include "result.h"
#include "text.h"

namespace sightcheck {

// What a status query tells this tool about a path.
struct FileInfo {
  std::string name;  // last element of the path
  bool isDirectory = false;
};

// The repositories among the direct children of each root, root by root, in byte order of the
// entry names, as cleaned child paths. Unreadable roots are logged and passed over.
std::vector<std::string> collectGitRepositories(const std::vector<std::string>& gitRoots);

// The entries of paths that are repositories, exactly as given.
std::vector<std::string> filterGitRepositories(const std::vector<std::string>& paths);

// True when path, a directory when isDirectory says so, holds an entry named ".git" (or one that
// cannot be examined).
bool isGitRepository(const std::string& path, bool isDirectory);

// The directory holding the references of the working copy at path, as git finds it without
// being asked: a .git directory is its own; a .git file ("gitdir: DIR") names the git directory,
// and a linked worktree's git directory names the main one's in its commondir file. Working
// copies with the same directory share their references (a fetch in one locks them for all).
// Nothing when that cannot be read.
std::optional<FileIdentity> referencesOf(const std::string& path);

// The entries of a directory without "." and "..", sorted by name in byte order, described
// without following symbolic links. Errors: "open ROOT: reason", "readdirent: reason",
// "lstat ROOT/NAME: reason".
Result<std::vector<FileInfo>> listDirectory(const std::string& root);

// Runs a command line, split at white space, in dir (empty: the tool's own working directory),
// looking the program up along PATH, with environment (null-terminated; nullptr: the tool's own).
// Output holds standard output and standard error together.
Executed execute(const std::string& dir, const std::string& command,
                 char* const* environment = nullptr);

// Starts program (looked up along PATH when it holds no slash, never split at blanks) with one
// argument, in the tool's own directory, all three standard streams on the null device, and
// waits for it to end.
std::optional<Error> runGUI(const std::string& program, const std::string& argument);

// Logs message, then waits for one line on standard input as awaitLine does.
void prompt(const std::string& message);

// Waits for one line (at most 64 KiB) on fd, also when its description is non-blocking; end of
// input or a read failure ends the wait at once. Nothing past the line is consumed.
void awaitLine(int fd);

}  // namespace sightcheck
