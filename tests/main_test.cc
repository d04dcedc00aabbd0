#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config.h"

extern char** environ;

namespace sightcheck {
namespace {

struct Finished {
  int status = -1;
  std::string out;
  std::string err;
};

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

class MainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "sightcheck-main-XXXXXX");
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir = pattern;
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

  // Runs the built tool with standard output and error in files; closeStandard closes 0 and 1.
  Finished run(const std::vector<std::string>& args, bool closeStandard = false) {
    std::vector<char*> argv;
    std::string program = SIGHTCHECK_BINARY;
    argv.push_back(program.data());
    std::vector<std::string> copies = args;
    for (std::string& arg : copies)
      argv.push_back(arg.data());
    argv.push_back(nullptr);
    const std::string outPath = dir + "/out", errPath = dir + "/err";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (closeStandard) {
      posix_spawn_file_actions_addclose(&actions, 0);
      posix_spawn_file_actions_addclose(&actions, 1);
    } else {
      posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
      posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                       0600);
    }
    posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    pid_t pid = 0;
    Finished result;
    const int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    EXPECT_EQ(rc, 0);
    if (rc != 0)
      return result;
    while (waitpid(pid, &result.status, 0) < 0 && errno == EINTR) {
    }
    result.out = readFile(outPath);
    result.err = readFile(errPath);
    return result;
  }

  std::string dir;
};

TEST_F(MainTest, HelpAndErrorsEndWithStatusTwo) {
  struct Case {
    std::vector<std::string> args;
    std::string firstLine;  // empty: the help text alone
  };
  const Case cases[] = {
      {{"-h"}, ""},
      {{"-help"}, ""},
      {{"--help"}, ""},
      {{"-help=yes"}, ""},
      {{"-x"}, "flag provided but not defined: -x"},
      {{"-fetch=no"}, R"(invalid boolean value "no" for -fetch: parse error)"},
      {{"-fetch="}, R"(invalid boolean value "" for -fetch: parse error)"},
      {{"-gui"}, "flag needs an argument: -gui"},
      {{"---gui"}, "bad flag syntax: ---gui"},
      {{"-fetch=false", "-=x"}, "bad flag syntax: -=x"},
  };
  const std::string help = helpText();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back());
    const Finished got = run(c.args);
    ASSERT_TRUE(WIFEXITED(got.status));
    EXPECT_EQ(WEXITSTATUS(got.status), 2);
    EXPECT_EQ(got.err, c.firstLine.empty() ? help : c.firstLine + "\n" + help);
    EXPECT_EQ(got.out, "");
  }
}

// Closed standard input and output neither crash the tool nor divert the help text.
TEST_F(MainTest, HelpWithClosedStandardDescriptors) {
  const Finished got = run({"-h"}, true);
  ASSERT_TRUE(WIFEXITED(got.status));
  EXPECT_EQ(WEXITSTATUS(got.status), 2);
  EXPECT_EQ(got.err, helpText());
}

}  // namespace
}  // namespace sightcheck
