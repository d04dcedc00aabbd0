#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "children.h"
#include "result.h"

namespace sightcheck {

// The first entry of pathVariable (colon-separated; an empty entry is the current directory)
// holding name as a non-directory with an execute bit. Relative entries are made absolute against
// the tool's own working directory, so the result never depends on a child's directory.
std::optional<std::string> lookPath(std::string_view name, std::string_view pathVariable);

// The file to run for a program name: a name with a slash (or an empty one) as given, any other
// looked up along PATH, once per PATH value for the whole run. Error: "exec: "NAME": executable
// file not found in $PATH".
Result<std::string> findProgram(const std::string& name);

// The system's name of a signal in lower case ("killed", "segmentation fault").
std::string signalName(int signal);

// "exit status N", "signal: NAME" (plus " (core dumped)"), or nothing for a clean exit.
std::optional<std::string> waitStatusText(int status);

struct ProcessRequest {
  std::string program;                  // path of the file to run, used as given
  std::vector<std::string> argv;        // argv[0] included
  std::string dir;                      // working directory; empty: the tool's own
  ChildKind kind = ChildKind::command;  // a client's output goes to the null device
  char* const* environment = nullptr;   // null-terminated; nullptr: the tool's own
};

// Runs a program with standard input on the null device and the signal dispositions and mask the
// tool started with (see recordStartSignals), reads a command's combined output to the end, and
// waits for it. Safe from many threads.
// Errors: "fork/exec PROGRAM: reason", "exit status N", "signal: NAME".
Executed runProcess(const ProcessRequest& request);

}  // namespace sightcheck
