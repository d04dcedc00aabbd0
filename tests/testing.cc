/*
 * Gives the tests a controlled process environment, scratch files, a way to run programs, git
 * repositories in chosen states and a capture of the log. A global googletest environment clears
 * inherited git settings and sets up a private home before the tests run, and children inherit the
 * result through childEnvironment. The repository builders go through git() to runProgram, which
 * exchanges a child's input and output through unlinked temporary files. LogCapture uses the same
 * kind of file for this process's own log. Most helpers record a failure with ADD_FAILURE and
 * still return, so a caller may go on with an empty or partial result.
 */
#include "testing.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>

#include <gtest/gtest.h>

#include "log.h"

extern char** environ;

namespace sightcheck {

namespace {

// Empty until SetUp has run, and also when the directory could not be made; TearDown tests for
// that before it removes anything.
std::string homeDirectory;

// mkdtemp replaces the six X in place, so pattern holds the real name afterwards. With TMPDIR
// unset or empty, the prefix "sightcheck-test" gives "/tmp/sightcheck-test-" plus six characters.
// The caller must remove the directory; an empty result means there is none.
std::string makeTempDirectory(std::string_view prefix) {
  const char* tmp = getenv("TMPDIR");
  std::string pattern = tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp";
  pattern += "/";
  pattern += prefix;
  pattern += "-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) {
    ADD_FAILURE() << "mkdtemp " << pattern << ": " << strerror(errno);
    return {};
  }
  return pattern;
}

// The one place where the tests change the process: before any test or thread runs.
class HermeticEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    // A scratch file or pipe that a test hands a child must never take the number of a standard
    // descriptor that our caller left closed, where the child's own are set up: the null device
    // holds the number instead (close-on-exec, so a child still finds it closed).
    for (int fd = 0; fd <= 2; ++fd) {
      // The loop must count upwards: when fd is reached, all lower numbers are taken, so a closed
      // fd is the lowest free one and open returns exactly it.
      if (fcntl(fd, F_GETFD) < 0)
        open("/dev/null", (fd == 0 ? O_RDONLY : O_WRONLY) | O_CLOEXEC);  // the lowest free: fd
    }
    // The names are copied first and unset afterwards, because unsetenv rearranges the very array
    // this loop walks. "GIT_DIR=/x" is kept as "GIT_DIR".
    std::vector<std::string> gitVariables;
    for (char** entry = environ; *entry != nullptr; ++entry) {
      const std::string_view text = *entry;
      if (text.starts_with("GIT_"))
        gitVariables.emplace_back(text.substr(0, text.find('=')));
    }
    for (const std::string& name : gitVariables)
      unsetenv(name.c_str());
    homeDirectory = makeTempDirectory("sightcheck-home");
    setenv("HOME", homeDirectory.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (homeDirectory + "/.config").c_str(), 1);
    // The GIT_ variables set from here on must follow the clearing loop, which would otherwise
    // remove them again. With the system configuration off and HOME moved, git's settings come
    // from the .gitconfig written below and from each repository.
    setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
    setenv("LC_ALL", "C", 1);
    setenv("GIT_AUTHOR_NAME", "Test Author", 1);
    setenv("GIT_AUTHOR_EMAIL", "author@example.invalid", 1);
    setenv("GIT_COMMITTER_NAME", "Test Committer", 1);
    setenv("GIT_COMMITTER_EMAIL", "committer@example.invalid", 1);
    // No pager, no prompt for credentials, no editor: a test never waits for a person.
    setenv("GIT_TERMINAL_PROMPT", "0", 1);
    setenv("GIT_PAGER", "cat", 1);
    setenv("GIT_EDITOR", "true", 1);
    writeFile(homeDirectory + "/.gitconfig",
              "[init]\n\tdefaultBranch = master\n[advice]\n\tdetachedHead = false\n");
    // As the tool does; its children must still get the default disposition.
    signal(SIGPIPE, SIG_IGN);
  }
  // Runs after the last test, so no test may count on the home directory from a static destructor.
  void TearDown() override {
    if (!homeDirectory.empty())
      removeTree(homeDirectory);
  }
};

// Registers during static initialisation, before main can start the tests. Googletest owns the
// object and deletes it; the variable exists only so that its initialiser runs.
[[maybe_unused]] ::testing::Environment* const hermeticEnvironment =
    ::testing::AddGlobalTestEnvironment(new HermeticEnvironment);

// Gives the owner full access to every directory of the tree, since entries cannot be deleted from
// a directory that is not writable and searchable. Plain files keep their modes, which do not
// matter for deletion. lstat keeps a symbolic link from leading the walk, and its chmod, out of
// the tree.
void makeAccessible(const std::string& path) {
  struct stat info {};
  if (lstat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
    return;
  // Comes before opendir, which would fail on a directory without read permission.
  chmod(path.c_str(), 0700);
  DIR* dir = opendir(path.c_str());
  if (dir == nullptr)
    return;
  while (const dirent* entry = readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..")
      makeAccessible(path + "/" + std::string(name));
  }
  closedir(dir);
}

}  // namespace

// Where a child's standard stream goes: an unlinked temporary file, read back afterwards.
int temporaryFile() {
  const char* tmp = getenv("TMPDIR");
  std::string pattern = tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp";
  pattern += "/sightcheck-stream-XXXXXX";
  const int fd = mkostemp(pattern.data(), O_CLOEXEC);
  if (fd < 0) {
    ADD_FAILURE() << "mkostemp " << pattern << ": " << strerror(errno);
    return -1;
  }
  // The name goes at once, but the file lives until its last descriptor is closed, so nothing is
  // left behind even if a test crashes.
  unlink(pattern.c_str());
  return fd;
}

// Reads from the start with pread, which leaves the file offset alone. A child or the log may
// share that offset for writing, and moving it would make later output land in the wrong place. A
// negative fd gives an empty text; a read error ends it early.
std::string readDescriptor(int fd) {
  std::string text;
  if (fd < 0)
    return text;
  char buffer[65536];
  off_t offset = 0;
  for (;;) {
    const ssize_t n = pread(fd, buffer, sizeof buffer, offset);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      break;
    text.append(buffer, static_cast<size_t>(n));
    offset += n;
  }
  return text;
}

// Only text closed by a newline counts as a line: "a\n\nb" gives "a" and "", and the unfinished
// "b" is dropped. logLines keeps such a rest.
std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
    lines.push_back(text.substr(start, end - start));
  return lines;
}

const std::string& testHome() {
  return homeDirectory;
}

TempDir::TempDir() : root(makeTempDirectory("sightcheck-test")) {}

// The root is empty when the directory could not be made; then there is nothing to remove.
TempDir::~TempDir() {
  if (!root.empty())
    removeTree(root);
}

// Only joins the names; nothing is created.
std::string TempDir::operator/(std::string_view name) const {
  return root + "/" + std::string(name);
}

// Errors go into ec and are ignored, so cleaning up neither throws out of a destructor nor fails a
// test.
void removeTree(const std::string& path) {
  makeAccessible(path);
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

// Replaces any earlier contents. The path comes back even after a failure, which is recorded, so
// that calls can be nested.
std::string writeFile(const std::string& path, std::string_view contents, mode_t mode) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) {
    ADD_FAILURE() << "open " << path << ": " << strerror(errno);
    return path;
  }
  // write may take fewer bytes than asked, so the loop goes on from what is done.
  size_t done = 0;
  while (done < contents.size()) {
    const ssize_t n = write(fd, contents.data() + done, contents.size() - done);
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0) {
      ADD_FAILURE() << "write " << path << ": " << strerror(errno);
      break;
    }
    done += static_cast<size_t>(n);
  }
  // Also sets the mode of a file that was there before, for which open ignores its mode argument.
  fchmod(fd, mode);  // the umask must not take bits away
  close(fd);
  return path;
}

// A file that cannot be opened reads as empty and records no failure, so a test can poll for a
// file that a child has yet to write.
std::string readFile(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return {};
  std::string text = readDescriptor(fd);
  close(fd);
  return text;
}

std::string makeDirectory(const std::string& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec)
    ADD_FAILURE() << "mkdir " << dir << ": " << ec.message();
  return dir;
}

std::string writeScript(const std::string& dir, std::string_view name, std::string_view body) {
  std::string text = "#!/bin/sh\n";
  text += body;
  if (!text.ends_with('\n'))
    text.push_back('\n');
  return writeFile(dir + "/" + std::string(name), text, 0755);
}

// Takes the raw status from waitpid: on Linux 256 gives 1, while 9, a death by SIGKILL, gives -1,
// as does a negative status. Thus a signal is never mistaken for exit code 0.
int RunResult::exitCode() const {
  return status >= 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Old entries are dropped before the new ones are added, so a replaced name does not appear twice.
// Base "A=1", "B=2" with "A=3" set and "B" unset gives just "A=3". Whole names are compared, and a
// name both set and unset ends up set.
std::vector<std::string> editedEnvironment(const std::vector<std::string>& base,
                                           const std::vector<std::string>& setEnv,
                                           const std::vector<std::string>& unsetEnv) {
  std::vector<std::string> environment;
  for (const std::string& entry : base) {
    const std::string_view name = std::string_view(entry).substr(0, entry.find('='));
    bool replaced = false;
    for (const std::string& unset : unsetEnv)
      replaced = replaced || name == unset;
    for (const std::string& set : setEnv)
      replaced = replaced || name == std::string_view(set).substr(0, set.find('='));
    if (!replaced)
      environment.push_back(entry);
  }
  for (const std::string& set : setEnv)
    environment.push_back(set);
  return environment;
}

// Builds a copy, so that a test can vary a child's environment without touching its own process.
std::vector<std::string> childEnvironment(const std::vector<std::string>& setEnv,
                                          const std::vector<std::string>& unsetEnv) {
  std::vector<std::string> ours;
  for (char** entry = environ; *entry != nullptr; ++entry)
    ours.emplace_back(*entry);
  return editedEnvironment(ours, setEnv, unsetEnv);
}

std::string localDate() {
  const time_t now = time(nullptr);
  struct tm local {};
  localtime_r(&now, &local);
  char date[16];
  strftime(date, sizeof date, "%Y-%m-%d", &local);
  return date;
}

// The pointers lead into texts, which must stay alive and unchanged while they are used.
std::vector<char*> nullTerminated(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  for (std::string& text : texts)
    pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

namespace {

// Starts argv[0] (looked up along PATH) with an empty signal mask and SIGPIPE at its default, as
// a shell would, whatever this process ignores. Returns 0 or the errno.
int spawnLikeAShell(pid_t& pid, const std::vector<std::string>& argv,
                    std::vector<std::string>& environment,
                    const posix_spawn_file_actions_t& actions) {
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none;
  sigset_t defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  // Without these flags posix_spawnp would disregard the mask and the default set above. SIGPIPE
  // needs the reset because an ignored signal stays ignored across exec.
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  std::vector<std::string> arguments = argv;
  // Both pointer arrays are temporaries that last until the full expression ends, which is after
  // posix_spawnp has returned.
  const int rc = posix_spawnp(&pid, argv[0].c_str(), &actions, &attributes,
                              nullTerminated(arguments).data(), nullTerminated(environment).data());
  posix_spawnattr_destroy(&attributes);
  return rc;
}

}  // namespace

// Files instead of pipes let this wait for the child first and read afterwards: no amount of
// output can fill them up and block the child, as a pipe would.
RunResult runProgram(const std::vector<std::string>& argv, const RunOptions& options) {
  RunResult result;
  if (argv.empty()) {
    ADD_FAILURE() << "runProgram without a program";
    return result;
  }
  std::vector<std::string> environment = childEnvironment(options.setEnv, options.unsetEnv);

  const int in = temporaryFile();
  const int out = temporaryFile();
  const int err = temporaryFile();
  if (in >= 0 && out >= 0 && err >= 0) {
    // pwrite leaves the offset at 0. The child shares that offset through its duplicate, so it
    // reads the input from its first byte and then meets the end of the file.
    if (pwrite(in, options.input.data(), options.input.size(), 0) !=
        static_cast<ssize_t>(options.input.size())) {
      ADD_FAILURE() << "cannot write the child's input";
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The duplicates on 0 to 2 stay open across exec, while the close-on-exec originals vanish
    // there. SetUp keeps the originals from being 0 to 2 themselves.
    posix_spawn_file_actions_adddup2(&actions, in, 0);
    posix_spawn_file_actions_adddup2(&actions, out, 1);
    posix_spawn_file_actions_adddup2(&actions, err, 2);
    if (!options.dir.empty())
      posix_spawn_file_actions_addchdir_np(&actions, options.dir.c_str());
    pid_t pid = -1;
    const int rc = spawnLikeAShell(pid, argv, environment, actions);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawnp returns its error number instead of setting errno.
    if (rc != 0) {
      ADD_FAILURE() << "posix_spawnp " << argv[0] << ": " << strerror(rc);
    } else {
      int status = 0;
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      result.status = status;
      result.out = readDescriptor(out);
      result.err = readDescriptor(err);
    }
  }
  for (const int fd : {in, out, err}) {
    if (fd >= 0)
      close(fd);
  }
  return result;
}

// Returns standard output followed by standard error, not interleaved as they were written. An
// empty dir means the current directory of the tests.
std::string git(const std::string& dir, const std::vector<std::string>& args) {
  std::vector<std::string> argv{"git"};
  argv.insert(argv.end(), args.begin(), args.end());
  RunOptions options;
  options.dir = dir;
  const RunResult ran = runProgram(argv, options);
  std::string output = ran.out + ran.err;
  if (ran.exitCode() != 0) {
    std::string command = "git";
    for (const std::string& arg : args)
      command += " " + arg;
    ADD_FAILURE() << command << " in " << dir << " failed (status " << ran.status << "):\n"
                  << output;
  }
  return output;
}

// A failure is recorded, and whatever came on standard output is still returned, without its
// newline.
std::string revParse(const std::string& repo, const std::string& revision) {
  RunOptions options;
  options.dir = repo;
  const RunResult ran = runProgram({"git", "rev-parse", "--verify", revision}, options);
  EXPECT_EQ(ran.exitCode(), 0) << ran.err;
  std::string hash = ran.out;
  while (!hash.empty() && hash.back() == '\n')
    hash.pop_back();
  return hash;
}

std::string makeRepository(const std::string& path) {
  git("", {"init", "-q", "-b", "master", path});
  commitEmpty(path, "initial");
  return path;
}

std::string commitEmpty(const std::string& repo, const std::string& message) {
  git(repo, {"commit", "-q", "--allow-empty", "-m", message});
  return revParse(repo, "HEAD");
}

// A bare repository has no work tree to commit in, so a temporary neighbour, path plus ".seed",
// makes the commits and pushes them. With commits 0 the origin has no master at all.
std::string makeOrigin(const std::string& path, int commits) {
  git("", {"init", "-q", "--bare", "-b", "master", path});
  if (commits > 0) {
    const std::string seed = path + ".seed";
    git("", {"init", "-q", "-b", "master", seed});
    for (int i = 1; i <= commits; ++i)
      commitEmpty(seed, "origin " + std::to_string(i));
    git(seed, {"push", "-q", path, "master"});
    removeTree(seed);
  }
  return path;
}

std::string cloneOrigin(const std::string& origin, const std::string& path) {
  git("", {"clone", "-q", origin, path});
  return path;
}

// Leaves the origin's master where it was; the pusher's clone stays on disk with feature checked
// out.
void pushBranchAndTag(const std::string& origin, const std::string& pusher) {
  cloneOrigin(origin, pusher);
  git(pusher, {"checkout", "-q", "-b", "feature"});
  commitEmpty(pusher, "on a branch of its own");
  git(pusher, {"tag", "v1"});
  git(pusher, {"push", "-q", "origin", "feature", "v1"});
}

// Clones made earlier fall behind by count commits, as they have not fetched them. Returns the
// hash of the last commit, or an empty string when count is 0.
std::string pushToOrigin(const std::string& origin, int count) {
  const std::string work = makeTempDirectory("sightcheck-push");
  const std::string clone = cloneOrigin(origin, work + "/clone");
  std::string tip;
  for (int i = 1; i <= count; ++i)
    tip = commitEmpty(clone, "upstream " + std::to_string(i));
  git(clone, {"push", "-q", "origin", "master"});
  removeTree(work);
  return tip;
}

// The commits are never pushed, so the clone is ahead by just that many.
std::string makeAhead(const std::string& origin, const std::string& path, int commits) {
  cloneOrigin(origin, path);
  for (int i = 1; i <= commits; ++i)
    commitEmpty(path, "local " + std::to_string(i));
  return path;
}

// Leaves two kinds of uncommitted change: a new file in the index and an untracked one inside an
// untracked directory.
std::string makeMessy(const std::string& origin, const std::string& path) {
  cloneOrigin(origin, path);
  writeFile(path + "/staged.txt", "staged\n");
  git(path, {"add", "staged.txt"});
  makeDirectory(path + "/new");
  writeFile(path + "/new/untracked.txt", "untracked\n");
  return path;
}

// The setting goes into this clone's own configuration, so other clones of the origin are not
// affected.
std::string makeSkipped(const std::string& origin, const std::string& path) {
  cloneOrigin(origin, path);
  git(path, {"config", "review.skip", "true"});
  return path;
}

// The remote is added but never fetched, so the repository has a commit of its own and no
// origin/master.
std::string makeWithoutOriginMaster(const std::string& emptyOrigin, const std::string& path) {
  makeRepository(path);
  git(path, {"remote", "add", "origin", emptyOrigin});
  return path;
}

// Redirects the log for the whole process, so nested captures must end in reverse order to restore
// the right descriptor. Without a temporary file the log stays as it was.
LogCapture::LogCapture() : fd(temporaryFile()), previous(-1) {
  if (fd >= 0)
    previous = exchangeLogDescriptor(fd);
}

LogCapture::~LogCapture() {
  if (fd >= 0) {
    // The log must be switched back before the file is closed, or it would be left with a closed
    // descriptor.
    exchangeLogDescriptor(previous);
    close(fd);
  }
}

std::string LogCapture::text() const {
  return fd >= 0 ? readDescriptor(fd) : std::string();
}

std::vector<std::string> LogCapture::lines() const {
  return splitLines(text());
}

std::vector<std::string> LogCapture::messages() const {
  std::vector<std::string> stripped;
  for (const std::string& line : lines())
    stripped.push_back(stripLogHeader(line));
  return stripped;
}

// Keeps a last line without a newline, unlike splitLines: "a\nb" gives both "a" and "b", while
// "a\n" gives only "a".
std::vector<std::string> logLines(std::string_view err) {
  std::vector<std::string> lines;
  for (size_t start = 0; start < err.size();) {
    const size_t end = std::min(err.find('\n', start), err.size());
    lines.emplace_back(err.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

std::vector<std::string> logMessages(std::string_view err) {
  std::vector<std::string> messages;
  for (const std::string& line : logLines(err))
    messages.push_back(stripLogHeader(line));
  return messages;
}

// "12:34:56 main.cc:42: done" gives "done". A line without a full header comes back unchanged, so
// a caller can tell by comparing the two.
std::string stripLogHeader(std::string_view line) {
  // "HH:MM:SS " then "FILE:LINE: ", the file name free of ": ".
  const auto digit = [&](size_t i) { return i < line.size() && line[i] >= '0' && line[i] <= '9'; };
  if (line.size() < 9 || !digit(0) || !digit(1) || line[2] != ':' || !digit(3) || !digit(4) ||
      line[5] != ':' || !digit(6) || !digit(7) || line[8] != ' ') {
    return std::string(line);
  }
  // Tries each colon after the time until one is followed by digits and ": ". In "a:b.cc:7: x" the
  // first colon fails, since no digit follows it, and the second gives "x". The first match wins,
  // so similar text within the message is kept.
  for (size_t colon = line.find(':', 9); colon != std::string_view::npos;
       colon = line.find(':', colon + 1)) {
    size_t k = colon + 1;
    while (digit(k))
      ++k;
    if (k > colon + 1 && line.substr(k, 2) == ": ")
      return std::string(line.substr(k + 2));
  }
  return std::string(line);
}

}  // namespace sightcheck
