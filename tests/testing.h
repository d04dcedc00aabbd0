#pragma once

// Shared test fixtures. A global test environment (registered in testing.cc) runs before any
// test: HOME is a fresh temporary directory, GIT_CONFIG_NOSYSTEM=1, LC_ALL=C, author and
// committer are fixed, every other GIT_* variable is unset, and SIGPIPE is ignored as the tool
// itself does. Tests must not change the environment or the working directory themselves.

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

namespace sightcheck {

// The HOME the global environment made; empty before it has run.
const std::string& testHome();

// A fresh directory under TMPDIR (or /tmp), removed with everything in it on destruction, modes
// restored first so that tests may chmod inside it.
class TempDir {
 public:
  TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();

  const std::string& path() const { return root; }
  // path() joined with a relative name; nothing is created.
  std::string operator/(std::string_view name) const;

 private:
  std::string root;
};

// Removes path and everything below it, making directories accessible first. Never throws.
void removeTree(const std::string& path);

// Writes contents to path (created or truncated) with the given mode; returns path.
std::string writeFile(const std::string& path, std::string_view contents, mode_t mode = 0644);

// The whole file, or an empty text when it cannot be read.
std::string readFile(const std::string& path);

// Creates dir and any missing parents; returns dir.
std::string makeDirectory(const std::string& dir);

// Writes dir/name as an executable "#!/bin/sh" script with body after the first line; returns
// its absolute path when dir is absolute.
std::string writeScript(const std::string& dir, std::string_view name, std::string_view body);

// How a child of runProgram is started. Set the fields one by one: designated initializers that
// leave some out trip -Wmissing-field-initializers.
struct RunOptions {
  std::string dir;                    // working directory; empty: ours
  std::vector<std::string> setEnv;    // "NAME=value", replacing or adding to our environment
  std::vector<std::string> unsetEnv;  // names removed from the child's environment
  std::string input;                  // the whole of the child's standard input
};

// What a child of runProgram did.
struct RunResult {
  int status = -1;  // raw wait status; -1 when the child never started
  std::string out;  // standard output
  std::string err;  // standard error
  // The exit code, or -1 when the child did not exit normally.
  int exitCode() const;
};

// Runs argv (argv[0] looked up along PATH when it has no slash) without a shell and waits for
// it. Independent of the library's own process code, so it can check that code.
RunResult runProgram(const std::vector<std::string>& argv, const RunOptions& options = {});

// An unlinked temporary file, open for reading and writing (close-on-exec), or -1 after a failure.
int temporaryFile();
// Everything in the file behind fd from its start; empty for -1.
std::string readDescriptor(int fd);

// base ("NAME=value" each) without the names in unsetEnv, with setEnv ("NAME=value") replacing
// or added.
std::vector<std::string> editedEnvironment(const std::vector<std::string>& base,
                                           const std::vector<std::string>& setEnv,
                                           const std::vector<std::string>& unsetEnv);
// editedEnvironment of our own environment.
std::vector<std::string> childEnvironment(const std::vector<std::string>& setEnv,
                                          const std::vector<std::string>& unsetEnv);

// Pointers to the texts followed by a null pointer, as exec and spawn take an argument or
// environment list; valid while texts lives unchanged.
std::vector<char*> nullTerminated(std::vector<std::string>& texts);

// Today's date in local time as "YYYY-MM-DD".
std::string localDate();

// Runs "git ARGS" in dir and returns standard output followed by standard error; a non-zero exit
// is reported as a test failure with the output.
std::string git(const std::string& dir, const std::vector<std::string>& args);

// The full hash of a revision in repo.
std::string revParse(const std::string& repo, const std::string& revision);

// A new repository at path on branch master, with no remote and one empty commit; returns path.
std::string makeRepository(const std::string& path);

// An empty commit with message in repo; returns its full hash.
std::string commitEmpty(const std::string& repo, const std::string& message);

// A bare repository at path on branch master holding commits empty commits (0: an empty
// repository with no branch yet); returns path.
std::string makeOrigin(const std::string& path, int commits = 1);

// A clone of origin at path, on master tracking origin/master, in step with origin; returns path.
std::string cloneOrigin(const std::string& origin, const std::string& path);

// Pushes a new branch "feature" with one commit and a new tag "v1" to origin from a clone made at
// pusher, so that a fetch brings references it creates and no update of master.
void pushBranchAndTag(const std::string& origin, const std::string& pusher);

// Pushes count new commits to origin's master from a throw-away clone, so that clones made before
// are behind once they fetch; returns the new tip's hash.
std::string pushToOrigin(const std::string& origin, int count);

// Repositories in the states a review looks for, each a clone of origin at path unless said
// otherwise; each returns path.
// Clone with local commits not on origin/master.
std::string makeAhead(const std::string& origin, const std::string& path, int commits = 1);
// Clone with a staged new file and an untracked file in a new directory; not ahead.
std::string makeMessy(const std::string& origin, const std::string& path);
// Clone with review.skip set to true in its own configuration.
std::string makeSkipped(const std::string& origin, const std::string& path);
// Repository with one commit whose remote origin is emptyOrigin (made by makeOrigin(p, 0)), so
// that a fetch succeeds and origin/master never exists.
std::string makeWithoutOriginMaster(const std::string& emptyOrigin, const std::string& path);

// Collects what the console log writes while it lives; the log goes back where it was after.
class LogCapture {
 public:
  LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  ~LogCapture();

  // Everything written so far, headers included.
  std::string text() const;
  // Whole lines written so far, without their line breaks.
  std::vector<std::string> lines() const;
  // lines() with the "HH:MM:SS FILE:LINE: " header taken off each.
  std::vector<std::string> messages() const;

 private:
  int fd;
  int previous;
};

// A log line without its "HH:MM:SS FILE:LINE: " header; the line unchanged when it has none.
std::string stripLogHeader(std::string_view line);

// The lines of a console log, in the order written, without their line breaks: an unfinished
// last line included.
std::vector<std::string> logLines(std::string_view err);

// The messages of a console log, in the order written: each line of logLines without its header.
std::vector<std::string> logMessages(std::string_view err);

}  // namespace sightcheck
