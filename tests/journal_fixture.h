#pragma once

// The fixture of the journal and standard-stream tests: a clone whose origin (its address holds
// "bramblecote") has moved on, and the built tool run over it as a ToolChild.

#include <sys/stat.h>
#include <sys/types.h>

#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "testing.h"
#include "tool_child.h"

namespace sightcheck {

struct FileState {
  ino_t inode = 0;
  off_t size = -1;
  std::string contents;
};

inline FileState fileState(const std::string& path) {
  FileState state;
  struct stat info {};
  if (stat(path.c_str(), &info) == 0) {
    state.inode = info.st_ino;
    state.size = info.st_size;
    state.contents = readFile(path);
  }
  return state;
}

// A clone whose origin (its address holds "bramblecote") has moved on, so that a run fetches,
// finds it behind and writes it into the entry.
class JournalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    origin = makeOrigin(temp / "bramblecote.git");
    repo = cloneOrigin(origin, temp / "repo");
    tip = pushToOrigin(origin, 2);
  }

  ToolOptions options(const std::string& journalVariable) {
    ToolOptions o;
    o.args = {"-gui", "/bin/true", repo};
    o.setEnv = {"BRAMBLE_REVIEW_LOG=" + journalVariable};
    o.in = Stream::null;
    return o;
  }

  // Takes a tool started with Stream::pipe for input past the first prompt to the second.
  void reachSecondPrompt(ToolChild& tool) {
    ASSERT_TRUE(tool.waitForErr("Press <ENTER> to initiate the review process"));
    tool.writeInput("\n");
    ASSERT_TRUE(tool.waitForErr("Press <ENTER> to conclude review process"));
  }

  // What one run appended: the dated head, the fetch output and the commits behind, the newest
  // of them included (the clone never merges, so earlier ones stay behind too).
  void expectEntry(const std::string& appended, const std::string& newTip) {
    static const std::regex entry(
        R"(^\n\n## \d{4}-\d\d-\d\d\n\n[\s\S]*master +-> origin/master\n(  >[0-9a-f]{40}\n)+\n$)");
    EXPECT_TRUE(std::regex_match(appended, entry)) << appended;
    EXPECT_NE(appended.find("  >" + newTip + "\n"), std::string::npos) << appended;
  }

  TempDir temp;
  std::string origin;
  std::string repo;
  std::string tip;
};

}  // namespace sightcheck
