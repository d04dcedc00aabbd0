#pragma once

// The built tool as a child process with every descriptor, its environment and its process group
// under the test's control: the one way every test starts it.

#include <sys/types.h>

#include <string>
#include <vector>

namespace sightcheck {

// What one of the child's standard descriptors is.
enum class Stream {
  file,       // a scratch file whose contents ToolChild keeps (input: options.input)
  null,       // the null device
  closed,     // not open at all when the tool starts
  pipe,       // input: a pipe holding options.input whose write end the test keeps open (see
              // writeInput and closeInput); output: a pipe nobody reads, so the first write breaks
  endedPipe,  // input only: a pipe holding options.input whose writer is already gone
  given,      // options.given's descriptor for the stream, shared: the test keeps and closes it
};

// What the child's environment starts from, before unsetEnv and setEnv apply.
enum class Environment {
  inherited,  // ours, as the global test environment made it
  // Nothing but HOME (the test's) with XDG_CONFIG_HOME in it, GIT_CONFIG_NOSYSTEM=1, LC_ALL=C,
  // GIT_TERMINAL_PROMPT=0, PATH=/usr/bin:/bin and our TZ if we have one: whatever the runner's
  // environment holds (CDPATH, PWD, the journal variable) never reaches the tool.
  hermetic,
};

// How ToolChild starts the tool. Set the fields one by one: designated initializers that leave
// some out trip -Wmissing-field-initializers.
struct ToolOptions {
  std::vector<std::string> args;     // after the program name
  std::vector<std::string> wrapper;  // runs the tool as its last argument; [0] an absolute path
  std::string dir;                   // working directory; empty: ours
  Environment environment = Environment::inherited;
  std::vector<std::string> setEnv;    // "NAME=value", replacing or adding
  std::vector<std::string> unsetEnv;  // names removed
  std::string input;                  // standard input for Stream::file, pipe and endedPipe
  Stream in = Stream::file;
  Stream out = Stream::file;
  Stream err = Stream::file;
  int given[3] = {-1, -1, -1};  // for Stream::given, by standard descriptor number
  // As root, the wrapper and the tool run as unusedUserId(), user and group, with no
  // supplementary groups, so that mode bits bind them and a limit the wrapper sets counts their
  // processes alone: setpriv drops root before the wrapper starts. A no-op for another user. When
  // root cannot drop, the test fails with rootCannotBecome and nothing is started.
  bool unprivileged = false;
};

// Starts SIGHTCHECK_BINARY (behind options.wrapper, if any) in a process group of its own, with
// only descriptors 0, 1 and 2 open (whatever the test process inherited stays behind), an empty
// signal mask and default signal dispositions. The test process becomes a child subreaper, so
// that anything the tool leaves behind is adopted by it and shows in reapLeftovers().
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
  // Closes the test's end of the input pipe, so that the tool reads the end of its input.
  void closeInput();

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

// What a tool run to its end did.
struct ToolRun {
  int status = -1;  // raw wait status; -1 when the tool never started
  std::string out;  // standard output (Stream::file only)
  std::string err;  // standard error (Stream::file only)
  // The exit code, or -1 when the tool did not exit normally.
  int exitCode() const;
};

// Starts the tool as ToolChild does and waits, bounded as ToolChild::wait is, for its end.
ToolRun runTool(const ToolOptions& options);

// Processes the ended tool left behind: adopted orphans, running or not, are reaped (killed
// first when running) and counted. 0 means nothing was left.
int reapLeftovers();

// Waits, at most a minute, for every process adopted from the ended tool to end, reaping each:
// one whose parent died first comes to us even when the same stop ended it. Returns how many
// still ran after the minute (killed then); 0 means nothing was left running.
int awaitLeftovers();

}  // namespace sightcheck
