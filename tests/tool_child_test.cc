#include "tool_child.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing.h"

// What the tool finds as it starts, seen by a wrapper that records it and then runs the tool: the
// other tests rely on it without checking it themselves.

extern char** environ;

namespace sightcheck {
namespace {

// Not a shell script: a shell exports PWD and keeps its script open.
constexpr std::string_view recorder = R"pl(#!/usr/bin/perl
opendir(my $dir, "/proc/self/fd") or die;
my @fds = sort { $a <=> $b } grep {
  !/^\./ && readlink("/proc/self/fd/$_") !~ m{^/proc/\d+/fd$}
} readdir($dir);
closedir($dir);
open(my $in, '<', '/proc/self/stat') or die;
my @stat = split(/ /, (split(/\) /, <$in>))[1]);
close $in;
my %status;
open($in, '<', '/proc/self/status') or die;
while (<$in>) { $status{$1} = $2 if /^(\w+):\s*(.*?)\s*$/; }
close $in;
local $/;
my $stdin = <STDIN> // '';
open(my $out, '>', $ENV{RECORD}) or die;
print $out "fds @fds\n";
print $out "group ", ($stat[2] == $$ ? "own" : "shared"), "\n";
print $out "SigIgn $status{SigIgn}\nSigBlk $status{SigBlk}\n";
print $out "Uid $status{Uid}\nGid $status{Gid}\nGroups $status{Groups}\n";
print $out "env ", join(' ', sort keys %ENV), "\n";
print $out "PATH $ENV{PATH}\n";
print $out "cwd ", readlink("/proc/self/cwd"), "\n";
print $out "argv ", join('|', @ARGV), "\n";
print $out "stdin $stdin\n";
close $out;
exec { $ARGV[0] } @ARGV or die;
)pl";

std::map<std::string, std::string> readRecord(const std::string& path) {
  std::map<std::string, std::string> fields;
  const std::string text = readFile(path);
  for (size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos;
       start = end + 1) {
    const std::string line = text.substr(start, end - start);
    const size_t blank = line.find(' ');
    fields[line.substr(0, blank)] = blank == std::string::npos ? "" : line.substr(blank + 1);
  }
  return fields;
}

// The names of environment, without those in unset, with those in set, sorted and blank-separated.
std::string namesOf(const std::vector<std::string>& environment,
                    const std::vector<std::string>& unset, const std::vector<std::string>& set) {
  std::set<std::string> names(set.begin(), set.end());
  for (const std::string& entry : environment)
    names.insert(entry.substr(0, entry.find('=')));
  for (const std::string& name : unset)
    names.erase(name);
  std::string text;
  for (const std::string& name : names)
    text += (text.empty() ? "" : " ") + name;
  return text;
}

TEST(ToolHarness, StartsTheToolAsItsOptionsSay) {
  TempDir temp;
  const std::string wrapper = writeFile(temp / "recorder", recorder, 0755);
  const std::string record = temp / "record";
  const std::string work = makeDirectory(temp / "work");
  std::vector<std::string> ours;
  for (char** entry = environ; *entry != nullptr; ++entry)
    ours.emplace_back(*entry);
  std::vector<std::string> hermetic = {
      "GIT_CONFIG_NOSYSTEM", "GIT_TERMINAL_PROMPT", "HOME", "LC_ALL", "PATH", "XDG_CONFIG_HOME"};
  if (getenv("TZ") != nullptr)
    hermetic.push_back("TZ");
  struct Case {
    std::string name;
    Environment environment;
    std::vector<std::string> setEnv;
    std::vector<std::string> unsetEnv;
    Stream in;
    std::string input;
    std::string dir;
    std::string names;  // the child's variables
    std::string path;   // the child's PATH
  };
  const char* path = getenv("PATH");
  const Case cases[] = {
      {"inherited, input from a file",
       Environment::inherited,
       {},
       {"LC_ALL"},
       Stream::file,
       "typed",
       "",
       namesOf(ours, {"LC_ALL"}, {"RECORD"}),
       path != nullptr ? path : ""},
      {"hermetic, input on a pipe that ends",
       Environment::hermetic,
       {"PATH=/bin"},
       {"LC_ALL"},
       Stream::endedPipe,
       "piped",
       work,
       namesOf(hermetic, {"LC_ALL"}, {"RECORD"}),
       "/bin"},
      {"hermetic, null input",
       Environment::hermetic,
       {},
       {},
       Stream::null,
       "",
       "",
       namesOf(hermetic, {}, {"RECORD"}),
       "/usr/bin:/bin"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ToolOptions options;
    options.args = {"-h"};
    options.wrapper = {wrapper};
    options.environment = c.environment;
    options.setEnv = c.setEnv;
    options.setEnv.push_back("RECORD=" + record);
    options.unsetEnv = c.unsetEnv;
    options.in = c.in;
    options.input = c.input;
    options.dir = c.dir;
    const ToolRun run = runTool(options);
    // The help text: the tool itself ran behind the wrapper.
    EXPECT_EQ(run.exitCode(), 2) << run.err;
    std::map<std::string, std::string> got = readRecord(record);
    EXPECT_EQ(got["fds"], "0 1 2");
    EXPECT_EQ(got["group"], "own");
    // No signal ignored, though this process ignores SIGPIPE; left out are glibc's two internal
    // signals (32 and 33), which posix_spawn leaves ignored, and SIGFPE, which Perl ignores itself.
    EXPECT_EQ(std::stoull(got["SigIgn"], nullptr, 16) & ~0x180000080ull, 0u) << got["SigIgn"];
    EXPECT_EQ(got["SigBlk"], "0000000000000000");
    EXPECT_EQ(got["argv"], std::string(SIGHTCHECK_BINARY) + "|-h");
    EXPECT_EQ(got["stdin"], c.input);
    EXPECT_EQ(got["env"], c.names);
    EXPECT_EQ(got["PATH"], c.path);
    EXPECT_EQ(got["cwd"], c.dir.empty() ? std::filesystem::current_path().string() : c.dir);
  }
}

// As root, the wrapper and the tool run as a user and group of their own with no other groups,
// and each start gets another one, so that no earlier run's processes count against a later
// run's process limit; for another user nothing changes.
TEST(ToolHarness, RunsUnprivilegedAsAUserOfItsOwn) {
  TempDir temp;
  ASSERT_EQ(chmod(temp.path().c_str(), 0755), 0);
  const std::string wrapper = writeFile(temp / "recorder", recorder, 0755);
  const std::string records = makeDirectory(temp / "records");
  ASSERT_EQ(chmod(records.c_str(), 0777), 0);
  uid_t real = 0;
  uid_t effective = 0;
  uid_t saved = 0;
  ASSERT_EQ(getresuid(&real, &effective, &saved), 0);
  const std::string ours = std::to_string(real) + "\t" + std::to_string(effective) + "\t" +
                           std::to_string(saved) + "\t" + std::to_string(effective);
  std::set<std::string> users;
  for (const char* name : {"first", "second"}) {
    SCOPED_TRACE(name);
    const std::string record = records + "/" + std::string(name);
    ToolOptions options;
    options.args = {"-h"};
    options.wrapper = {wrapper};
    options.setEnv = {"RECORD=" + record};
    options.in = Stream::null;
    options.unprivileged = true;
    const ToolRun run = runTool(options);
    EXPECT_EQ(run.exitCode(), 2) << run.err;
    std::map<std::string, std::string> got = readRecord(record);
    EXPECT_EQ(got["argv"], std::string(SIGHTCHECK_BINARY) + "|-h");
    if (real != 0) {
      EXPECT_EQ(got["Uid"], ours);
      continue;
    }
    const std::string user = got["Uid"].substr(0, got["Uid"].find('\t'));
    EXPECT_NE(user, "0");
    EXPECT_EQ(got["Uid"], user + "\t" + user + "\t" + user + "\t" + user);
    EXPECT_EQ(got["Gid"], user + "\t" + user + "\t" + user + "\t" + user);
    EXPECT_EQ(got["Groups"], "");
    users.insert(user);
  }
  EXPECT_EQ(users.size(), real == 0 ? 2u : 0u);
}

// Whatever the tool leaves running is adopted by the test process, where reapLeftovers finds it.
TEST(ToolHarness, LeftoversComeBackToTheTest) {
  ToolOptions options;
  options.args = {"-h"};
  options.wrapper = {"/bin/sh", "-c", "sleep 600 & exec \"$@\"", "sh"};
  options.in = Stream::null;
  const ToolRun run = runTool(options);
  EXPECT_EQ(run.exitCode(), 2) << run.err;
  EXPECT_EQ(reapLeftovers(), 1);
  EXPECT_EQ(reapLeftovers(), 0);
}

}  // namespace
}  // namespace sightcheck
