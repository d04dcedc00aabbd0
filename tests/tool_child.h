#pragma once

// The built tool as a child process with every descriptor and its process group under the test's
// control, for the load, fault, signal and journal tests.

#include <sys/types.h>

#include <string>
#include <vector>

namespace sightcheck {

// What one of the child's standard descriptors is.
enum class Stream {
  file,    // a scratch file whose contents ToolChild keeps (input: options.input)
  null,    // the null device
  closed,  // not open at all when the tool starts
  pipe,    // input: a pipe the test holds open and never writes; output: a pipe nobody reads
  given,   // ToolOptions::given's descriptor for the stream, shared: the test keeps and closes it
};

struct ToolOptions {
  std::vector<std::string> args;      // after the program name
  std::vector<std::string> wrapper;   // runs the tool as its last argument; [0] an absolute path
  std::string dir;                    // working directory; empty: ours
  std::vector<std::string> setEnv;    // "NAME=value", replacing or adding to our environment
  std::vector<std::string> unsetEnv;  // names removed from the child's environment
  std::string input;                  // standard input for Stream::file
  Stream in = Stream::file;
  Stream out = Stream::file;
  Stream err = Stream::file;
  int given[3] = {-1, -1, -1};  // for Stream::given, by standard descriptor number
};

// Starts SIGHTCHECK_BINARY in a process group of its own, with only descriptors 0, 1 and 2 open
// (whatever the test process inherited stays behind) and default signal dispositions. The test
// process becomes a child subreaper, so that anything the tool leaves behind is adopted by it and
// shows in leftovers().
class ToolChild {
 public:
  explicit ToolChild(const ToolOptions& options);
  ToolChild(const ToolChild&) = delete;
  ToolChild& operator=(const ToolChild&) = delete;
  // Kills the whole process group if the tool still runs, and reaps it.
  ~ToolChild();

  pid_t pid() const { return child; }
  bool started() const { return child > 0; }

  // Waits for the tool to end and returns its wait status. A tool still running after a minute
  // is killed and reported as a failure, so a hang fails the test instead of stalling the suite.
  int wait();

  // Writes to standard input (Stream::pipe only); the pipe stays open.
  void writeInput(const std::string& text);

  // Blocks until standard error (Stream::file) holds text, the tool ends, or a minute passes;
  // true when the text came.
  bool waitForErr(const std::string& text);
  // The same for standard output.
  bool waitForOut(const std::string& text);

  // Standard output and error as written so far (Stream::file only).
  std::string out() const;
  std::string err() const;

 private:
  bool waitFor(bool onErr, const std::string& text);

  pid_t child = -1;
  int status = -1;
  int outFile = -1;
  int errFile = -1;
  int inputPipe = -1;   // write end kept open for Stream::pipe
  int outputPipe = -1;  // read end for Stream::pipe on standard output, closed at once
};

// Processes the ended tool left behind: adopted orphans, running or not, are reaped (killed
// first when running) and counted. 0 means nothing was left.
int reapLeftovers();

// True when pid names no process at all (not even an unreaped one).
bool processGone(pid_t pid);

// Waits, at most a minute, for every process adopted from the ended tool to end, reaping each:
// one whose parent died first comes to us even when the same stop ended it. Returns how many
// still ran after the minute (killed then); 0 means nothing was left running.
int awaitLeftovers();

// For a forked child of a test: as root, becomes nobody (uid and gid 65534, no supplementary
// groups), so that mode bits bind it; a no-op for another user. False when that fails.
bool dropRootPrivileges();

// For a forked child of a test: makes this process one of a user that may start no further
// process or thread (RLIMIT_NPROC 0), dropping root to an otherwise unused user id first, since
// root ignores the limit. False when that cannot be done.
bool forbidNewProcesses();

// True when pid is a process that has not ended (neither a zombie nor gone).
bool processRunning(pid_t pid);

// A FIFO that fake programs announce themselves on. The test holds it open for reading and
// writing, so a writer never waits and a reader never sees the end while it lives.
class Fifo {
 public:
  explicit Fifo(std::string path);
  Fifo(const Fifo&) = delete;
  Fifo& operator=(const Fifo&) = delete;
  ~Fifo();

  const std::string& path() const { return where; }
  // The next count newline-ended lines; fewer (with a test failure) after a minute without one.
  std::vector<std::string> readLines(size_t count);
  // Writes text for a reader of the FIFO (a short text never waits: the test holds a reader).
  void write(const std::string& text);

 private:
  std::string where;
  int fd = -1;
  std::string pending;
};

}  // namespace sightcheck
