#include "config.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include <gtest/gtest.h>

#include "git.h"
#include "log.h"

namespace sightcheck {
namespace {

using Env = std::map<std::string, std::string>;
using Outcome = CommandLine::Outcome;

// A fake environment that remembers which names were asked for.
struct FakeEnv {
  Env values;
  std::vector<std::string> asked;

  LookupEnv lookup() {
    return [this](const std::string& name) -> std::optional<std::string> {
      asked.push_back(name);
      const auto it = values.find(name);
      if (it == values.end())
        return std::nullopt;
      return it->second;
    };
  }
};

const Env standardEnv = {
    {"CDPATH", "/src/a:/src/b:/src/c"}, {"HOME", "/home/dev"}, {"EDGES", ":.::b:"}, {"EMPTY", ""}};

TEST(ParseCommandLine, Table) {
  struct Case {
    std::vector<std::string> args = {};
    Outcome outcome = Outcome::run;
    std::string message = {};
    bool fetch = true;
    std::vector<std::string> paths = {};
    std::vector<std::string> roots = {};
    std::string gui = "smerge";
    std::string outfile = "BRAMBLE_REVIEW_LOG";
    const Env* env = &standardEnv;
  };
  const Env noCdpath = {{"HOME", "/home/dev"}};
  const Case cases[] = {
      // Roots come from the variable only when no paths are given.
      {.args = {}, .roots = {"/src/a", "/src/b", "/src/c"}},
      {.args = {}, .roots = {""}, .env = &noCdpath},
      {.args = {"-roots=EDGES"}, .roots = {"", ".", "", "b", ""}},
      {.args = {"-roots=HOME"}, .roots = {"/home/dev"}},
      {.args = {"-roots", "HOME"}, .roots = {"/home/dev"}},
      {.args = {"-roots="}, .roots = {""}},
      {.args = {"-roots=EMPTY"}, .roots = {""}},
      {.args = {"--"}, .roots = {"/src/a", "/src/b", "/src/c"}},
      {.args = {"--roots=HOME", "p1", "../p2"}, .paths = {"p1", "../p2"}},
      // The first non-flag argument ends flag processing.
      {.args = {"p", "-fetch=false"}, .paths = {"p", "-fetch=false"}},
      {.args = {"-fetch", "false"}, .paths = {"false"}},
      {.args = {"-"}, .paths = {"-"}},
      {.args = {"-", "-gui"}, .paths = {"-", "-gui"}},
      {.args = {"--", "-x"}, .paths = {"-x"}},
      {.args = {"--", "--"}, .paths = {"--"}},
      {.args = {"-gui=a", "--", "-gui=b"}, .paths = {"-gui=b"}, .gui = "a"},
      // Values.
      {.args = {"-fetch=false"}, .fetch = false, .roots = {"/src/a", "/src/b", "/src/c"}},
      {.args = {"--fetch=0", "p"}, .fetch = false, .paths = {"p"}},
      {.args = {"-fetch=F", "p"}, .fetch = false, .paths = {"p"}},
      {.args = {"-fetch=false", "--fetch", "p"}, .paths = {"p"}},
      {.args = {"-gui", "-x", "p"}, .paths = {"p"}, .gui = "-x"},
      {.args = {"-gui", "--", "p"}, .paths = {"p"}, .gui = "--"},
      {.args = {"-gui", "a", "-gui", "b", "p"}, .paths = {"p"}, .gui = "b"},
      {.args = {"--gui=a=b", "p"}, .paths = {"p"}, .gui = "a=b"},
      {.args = {"-gui=", "p"}, .paths = {"p"}, .gui = ""},
      {.args = {"-outfile", " x ", "p"}, .paths = {"p"}, .outfile = " x "},
      {.args = {"--outfile=LOG", "p"}, .paths = {"p"}, .outfile = "LOG"},
      // Help requests, with or without a value.
      {.args = {"-h"}, .outcome = Outcome::help},
      {.args = {"-help"}, .outcome = Outcome::help},
      {.args = {"--help"}, .outcome = Outcome::help},
      {.args = {"-help=yes"}, .outcome = Outcome::help},
      {.args = {"--h="}, .outcome = Outcome::help},
      {.args = {"-gui=a", "-h", "-x"}, .outcome = Outcome::help},
      // Errors: the first one wins.
      {.args = {"-x"}, .outcome = Outcome::error, .message = "flag provided but not defined: -x"},
      {.args = {"--x=1"},
       .outcome = Outcome::error,
       .message = "flag provided but not defined: -x"},
      {.args = {"-GUI=a"},
       .outcome = Outcome::error,
       .message = "flag provided but not defined: -GUI"},
      {.args = {"-x", "-h"},
       .outcome = Outcome::error,
       .message = "flag provided but not defined: -x"},
      {.args = {"-fetch=no"},
       .outcome = Outcome::error,
       .message = R"(invalid boolean value "no" for -fetch: parse error)"},
      {.args = {"-fetch="},
       .outcome = Outcome::error,
       .message = R"(invalid boolean value "" for -fetch: parse error)"},
      {.args = {"--fetch=a\"b\\\n"},
       .outcome = Outcome::error,
       .message = R"(invalid boolean value "a\"b\\\n" for -fetch: parse error)"},
      {.args = {"-gui"}, .outcome = Outcome::error, .message = "flag needs an argument: -gui"},
      {.args = {"-gui", "a", "--outfile"},
       .outcome = Outcome::error,
       .message = "flag needs an argument: -outfile"},
      {.args = {"-roots"}, .outcome = Outcome::error, .message = "flag needs an argument: -roots"},
      {.args = {"---gui"}, .outcome = Outcome::error, .message = "bad flag syntax: ---gui"},
      {.args = {"-=x"}, .outcome = Outcome::error, .message = "bad flag syntax: -=x"},
      {.args = {"--=x"}, .outcome = Outcome::error, .message = "bad flag syntax: --=x"},
      {.args = {"-gui=a", "---"}, .outcome = Outcome::error, .message = "bad flag syntax: ---"},
  };
  for (const Case& c : cases) {
    std::string trace;
    for (const std::string& arg : c.args)
      trace += "[" + arg + "] ";
    SCOPED_TRACE(trace);
    FakeEnv env{*c.env, {}};
    const CommandLine got = parseCommandLine(c.args, env.lookup());
    ASSERT_EQ(got.outcome, c.outcome);
    EXPECT_EQ(got.message, c.message);
    if (c.outcome != Outcome::run)
      continue;
    EXPECT_EQ(got.config.GitFetch, c.fetch);
    EXPECT_EQ(got.config.GitRepositoryPaths, c.paths);
    EXPECT_EQ(got.config.GitRepositoryRoots, c.roots);
    EXPECT_EQ(got.config.GitGUILauncher, c.gui);
    EXPECT_EQ(got.config.OutputFilePath, c.outfile);
    // The roots variable is read once, and not at all when paths are given.
    EXPECT_EQ(env.asked.size(), c.paths.empty() ? 1u : 0u);
  }
}

TEST(ParseCommandLine, BooleanSpellings) {
  struct Case {
    std::string_view value;
    bool want;
  };
  const Case cases[] = {{"1", true},    {"t", true},      {"T", true},      {"TRUE", true},
                        {"true", true}, {"True", true},   {"0", false},     {"f", false},
                        {"F", false},   {"FALSE", false}, {"false", false}, {"False", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    // Start from the opposite value so that both directions are seen.
    const std::vector<std::string> args = {c.want ? "-fetch=false" : "-fetch=true",
                                           "-fetch=" + std::string(c.value), "p"};
    FakeEnv env;
    const CommandLine got = parseCommandLine(args, env.lookup());
    ASSERT_EQ(got.outcome, Outcome::run);
    EXPECT_EQ(got.config.GitFetch, c.want);
  }
  for (const std::string_view bad : {"yes", "no", "tRUE", "01", " true", "2"}) {
    SCOPED_TRACE(bad);
    FakeEnv env;
    const CommandLine got = parseCommandLine({"-fetch=" + std::string(bad)}, env.lookup());
    EXPECT_EQ(got.outcome, Outcome::error);
  }
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(HelpText, MatchesTheCheckedInText) {
  const std::string want = readFile(SIGHTCHECK_SOURCE_DIR "/tests/testdata/help.txt");
  ASSERT_FALSE(want.empty());
  EXPECT_EQ(helpText(), want);
  // Landmarks, so that a careless edit of the expected file shows too.
  EXPECT_EQ(want.rfind("# sightcheck\n\n", 0), 0u);
  EXPECT_NE(want.find("\nCLI Flags:\n\n\n```\n  -fetch\n"), std::string::npos);
  EXPECT_NE(want.find("\n    \t--> (default true)\n  -gui string\n"), std::string::npos);
  EXPECT_NE(want.find("\n    \t--> (default \"CDPATH\")\n```\n"), std::string::npos);
  EXPECT_EQ(want.substr(want.size() - 4), "```\n");
}

}  // namespace
}  // namespace sightcheck
