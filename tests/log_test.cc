/*
 * Checks the header layout, placeholder filling, operand joining and whole log lines. The
 * functions that return text are compared with tables of expected strings. The functions that
 * write a log are run under a LogCapture, and its text passes through withoutTimes, so that all
 * but the time of day can be compared exactly. The last test lets many threads log at once and
 * then parses the captured text line by line.
 */
#include "log.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <latch>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testing.h"

namespace sightcheck {
namespace {

// The captured text with each header's time of day replaced by "T", after checking its layout.
std::string withoutTimes(const std::string& text) {
  // The match covers nine characters, eight of time and one blank, and the substr(9) below relies
  // on that width. Seconds may begin with 6, which admits a leap second.
  static const std::regex time("^[0-2][0-9]:[0-5][0-9]:[0-6][0-9] ");
  std::string out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    // One past the line break, so that each piece keeps its break; a last piece without one ends
    // with the text.
    end = end == std::string::npos ? text.size() : end + 1;
    const std::string line = text.substr(start, end - start);
    // A line without a valid time is kept as it is, so a malformed header shows up as a difference
    // in the caller's comparison.
    out += std::regex_search(line, time) ? "T " + line.substr(9) : line;
    start = end;
  }
  return out;
}

TEST(LogHeader, Layout) {
  struct Case {
    int hour, minute, second;
    std::string_view file;
    int line;
    std::string_view want;
  };
  const Case cases[] = {
      {0, 0, 1, "src/config.cc", 7, "00:00:01 config.cc:7: "},
      {9, 5, 3, "config.cc", 40, "09:05:03 config.cc:40: "},
      {19, 5, 9, "/a/b/review.cc", 1203, "19:05:09 review.cc:1203: "},
      {23, 59, 59, "dir/", 5, "23:59:59 :5: "},
      {12, 0, 0, "", 99, "12:00:00 ???:0: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    struct tm local {};
    local.tm_hour = c.hour;
    local.tm_min = c.minute;
    local.tm_sec = c.second;
    EXPECT_EQ(logHeader(local, c.file, c.line), c.want);
  }
}

TEST(LogFormat, FillsPlaceholders) {
  const Error failure{"open /x: no such file or directory", {}};
  struct Case {
    std::string got, want;
  };
  const Case cases[] = {
      {formatText("%s=%s", {"NAME", ""}), "NAME="},
      {formatText("%d repositories", {16}), "16 repositories"},
      {formatText("%d", {-3}), "-3"},
      {formatText("Error: %v", {failure}), "Error: open /x: no such file or directory"},
      {formatText("value %q", {"a\"b\\\n\t"}), R"(value "a\"b\\\n\t")"},
      {formatText("[%-6s]", {"BF"}), "[BF    ]"},
      {formatText("[%-6s]", {"ABCDEFGH"}), "[ABCDEFGH]"},
      {formatText("[%-6s]", {"\u00e9"}), "[\u00e9     ]"},
      {formatText("100%% of %s", {"x"}), "100% of x"},
      {formatText("no placeholders\n", {}), "no placeholders\n"},
      {formatText("trailing %", {}), "trailing %"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(c.got, c.want);
  }
}

TEST(LogJoin, OneBlankBetweenOperands) {
  const Error failure{"exit status 1", {}};
  EXPECT_EQ(joinOperands({"A", "B"}), "A B");
  EXPECT_EQ(joinOperands({"Opening", "smerge", "at", "/src/a"}), "Opening smerge at /src/a");
  EXPECT_EQ(joinOperands({"count", 3, failure}), "count 3 exit status 1");
  // An empty operand still counts as one, so its blank is written.
  EXPECT_EQ(joinOperands({"", "x"}), " x");
  EXPECT_EQ(joinOperands({"only"}), "only");
}

TEST(LogLine, LineBreakRulesAndCallerPlace) {
  LogCapture capture;
  const Error failure{"exit status 128", {}};
  // The number of the line just below. The eight calls must stay on consecutive lines, one call
  // each, because header(n) expects the call n lines further down; a comment or blank line between
  // them breaks the test.
  const int first = __LINE__ + 1;
  logLine("Nothing to review at this time.");
  logLine("A", "B");
  logLine("failed:", failure);
  logLine("ends with a break\n");
  logFormat("formatted %s", "no break");
  logFormat("formatted %d\n", 2);
  logFormat("");
  logLine("");

  std::string want;
  const auto header = [&](int offset) {
    return "T log_test.cc:" + std::to_string(first + offset) + ": ";
  };
  want += header(0) + "Nothing to review at this time.\n";
  want += header(1) + "A B\n";
  want += header(2) + "failed: exit status 128\n";
  want += header(3) + "ends with a break\n\n";  // the plain line adds its own break
  want += header(4) + "formatted no break\n";
  want += header(5) + "formatted 2\n";
  // An empty format still gives a header and a line break.
  want += header(6) + "\n";
  want += header(7) + "\n";
  EXPECT_EQ(withoutTimes(capture.text()), want);
}

// Every line is written whole, under its own header, however many threads log at once.
TEST(LogLine, ConcurrentLinesStayWhole) {
  constexpr int threadCount = 16;
  constexpr int linesPerThread = 200;
  LogCapture capture;
  {
    // Holds every thread until all 16 have arrived, so that their calls overlap. It is declared
    // before the threads and so outlives them.
    std::latch start(threadCount);
    // The end of this block joins the threads, so that all lines are written before the capture is
    // read.
    std::vector<std::jthread> threads;
    for (int t = 0; t < threadCount; ++t) {
      threads.emplace_back([&start, t] {
        start.arrive_and_wait();
        for (int i = 0; i < linesPerThread; ++i)
          logFormat("thread %d line %d %s", t, i, std::string(100, static_cast<char>('a' + t)));
      });
    }
  }
  const std::string text = withoutTimes(capture.text());
  // For each thread, the number its next line must carry.
  std::vector<int> next(threadCount, 0);
  size_t start = 0;
  int total = 0;
  int firstLine = 0;
  while (start < text.size()) {
    const size_t end = text.find('\n', start);
    ASSERT_NE(end, std::string::npos);
    const std::string one = text.substr(start, end - start);
    start = end + 1;
    int line = 0, t = -1, i = -1;
    // Interleaved writes would damage this prefix, and sscanf would then fill fewer than three
    // fields.
    ASSERT_EQ(std::sscanf(one.c_str(), "T log_test.cc:%d: thread %d line %d ", &line, &t, &i), 3)
        << one;
    // All lines come from one logFormat call, so whichever arrives first sets the source line that
    // the others must show.
    if (firstLine == 0)
      firstLine = line;
    EXPECT_EQ(line, firstLine) << one;
    ASSERT_TRUE(t >= 0 && t < threadCount) << one;
    // Each thread's lines keep their order, and the filler is that thread's own letter.
    EXPECT_EQ(i, next[t]++) << one;
    EXPECT_TRUE(one.ends_with(" " + std::string(100, static_cast<char>('a' + t)))) << one;
    ++total;
  }
  // Catches lost lines at the end of a thread's run, which the order check above cannot notice.
  EXPECT_EQ(total, threadCount * linesPerThread);
}

}  // namespace
}  // namespace sightcheck
