#include "process.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "children.h"
#include "fd.h"
#include "text.h"

namespace sightcheck {

namespace {

bool isExecutableFile(const std::string& path) {
  struct stat info {};
  if (stat(path.c_str(), &info) != 0)
    return false;
  return !S_ISDIR(info.st_mode) && (info.st_mode & 0111) != 0;
}

// A start that failed with err, in the child or before it.
Error startFailure(const ProcessRequest& request, int err) {
  // A missing directory and a missing program fail the start with the same ENOENT; the
  // directory is looked at only then, which spares a stat per child on the common path. A
  // directory that can be looked at but not entered is the start failing.
  struct stat info {};
  if (!request.dir.empty() && stat(request.dir.c_str(), &info) != 0)
    return systemError("chdir " + request.dir, errno);
  return systemError("fork/exec " + request.program, err);
}

}  // namespace

std::optional<std::string> lookPath(std::string_view name, std::string_view pathVariable) {
  if (pathVariable.empty())
    return std::nullopt;
  size_t start = 0;
  while (start <= pathVariable.size()) {
    size_t end = pathVariable.find(':', start);
    if (end == std::string_view::npos)
      end = pathVariable.size();
    std::string_view entry = pathVariable.substr(start, end - start);
    std::string candidate(entry.empty() ? std::string_view(".") : entry);
    candidate.push_back('/');
    candidate.append(name);
    if (isExecutableFile(candidate)) {
      if (candidate[0] == '/')
        return candidate;
      // A relative program would be resolved in the child's new directory: pin it to ours.
      const std::string cwd = currentDirectory();
      if (cwd.empty())
        return std::nullopt;
      return joinPath(cwd, candidate);
    }
    start = end + 1;
  }
  return std::nullopt;
}

Result<std::string> findProgram(const std::string& name) {
  if (name.empty() || name.find('/') != std::string::npos)
    return name;
  // Every probe runs "git": it is looked up once per PATH value rather than searched for along
  // PATH by every command. PATH does not change while a run goes on.
  static std::mutex cacheMutex;
  static std::map<std::pair<std::string, std::string>, Result<std::string>> cache;
  const char* path = std::getenv("PATH");
  std::pair<std::string, std::string> key(name, path != nullptr ? path : "");
  std::lock_guard<std::mutex> lock(cacheMutex);
  auto found = cache.find(key);
  if (found == cache.end()) {
    std::optional<std::string> file = lookPath(name, key.second);
    Result<std::string> resolved =
        file ? Result<std::string>(std::move(*file))
             : Result<std::string>(
                   Error{"exec: " + quote(name) + ": executable file not found in $PATH",
                         std::make_error_code(std::errc::no_such_file_or_directory)});
    found = cache.emplace(std::move(key), std::move(resolved)).first;
  }
  return found->second;
}

std::string signalName(int signal) {
  const char* description = sigdescr_np(signal);
  if (description == nullptr)
    return "signal " + std::to_string(signal);
  return lowerInitial(description);
}

std::optional<std::string> waitStatusText(int status) {
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0)
      return std::nullopt;
    return "exit status " + std::to_string(WEXITSTATUS(status));
  }
  if (WIFSIGNALED(status)) {
    std::string text = "signal: " + signalName(WTERMSIG(status));
    if (WCOREDUMP(status))
      text += " (core dumped)";
    return text;
  }
  return "unexpected wait status " + std::to_string(status);
}

Executed runProcess(const ProcessRequest& request) {
  Executed result;
  Fd readEnd;
  Fd writeEnd;
  if (request.kind == ChildKind::command) {
    int fds[2];
    // Both ends close-on-exec: a sibling thread's child must not keep our write end open.
    if (pipe2(fds, O_CLOEXEC) != 0) {
      result.error = systemError("fork/exec " + request.program, errno);
      return result;
    }
    readEnd.reset(fds[0]);
    writeEnd.reset(fds[1]);
  }
  std::vector<char*> argv;
  argv.reserve(request.argv.size() + 1);
  for (const std::string& argument : request.argv)
    argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);

  pid_t pid = -1;
  const ChildPlan plan{
      request.program.c_str(), argv.data(),  request.dir.empty() ? nullptr : request.dir.c_str(),
      writeEnd.get(),          request.kind, request.environment};
  const int rc = startChild(plan, pid);
  writeEnd.reset();  // or the end of the output never comes
  if (rc != 0) {
    result.error = startFailure(request, rc);
    return result;
  }

  if (request.kind == ChildKind::command) {
    // Read to the end before waiting: a child blocked on a full pipe never exits. A read failure
    // ends the output early; the wait below still tells how the child ended.
    (void)readAll(readEnd.get(), result.output);
    readEnd.reset();
  }

  int status = 0;
  int execError = 0;
  if (const int err = waitChild(pid, status, execError); err != 0) {
    result.error = systemError("wait", err);
    return result;
  }
  if (execError != 0) {
    result.error = startFailure(request, execError);
    return result;
  }
  if (std::optional<std::string> text = waitStatusText(status)) {
    result.error = Error{std::move(*text), {}};
  }
  return result;
}

}  // namespace sightcheck
