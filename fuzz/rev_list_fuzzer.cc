// The rev-list reader counts the lines that start with '>' and '<' and keeps the '>' lines,
// whatever the output holds; the first byte chooses whether the command failed.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.h"
#include "git.h"

namespace {

// Wraps the input as a command's output, lets readRevList fill a report, and recounts the lines in
// a separate loop. sentence builds the text expected for a count above zero; a zero count expects
// an empty field. The failure flag must show only in RevListError, since the other fields are
// checked alike either way.
std::string sentence(long count, std::string_view side) {
  return "The master branch is " + std::to_string(count) + " commits " + std::string(side) +
         " origin/master.\n";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  const bool failed = !input.empty() && (input[0] & 1) != 0;
  if (!input.empty())
    input.remove_prefix(1);

  sightcheck::Executed executed{std::string(input), std::nullopt};
  if (failed)
    executed.error = sightcheck::Error{"exit status 128", {}};
  sightcheck::GitReport report;
  report.readRevList(sightcheck::gitRevListCommand, executed);

  long ahead = 0;
  long behind = 0;
  std::string kept;
  size_t start = 0;
  for (;;) {
    const size_t end = input.find('\n', start);
    // At the last line end is npos, which as a length takes the remainder; after a final line feed
    // that is an empty line, counted on neither side.
    const std::string_view line =
        input.substr(start, end == std::string_view::npos ? end : end - start);
    // For ">a", "<b", ">c" this gives behind 2, ahead 1 and both ">" lines kept, indented by two
    // blanks.
    if (line.substr(0, 1) == ">") {
      ++behind;
      kept += "  " + std::string(line) + "\n";
    } else if (line.substr(0, 1) == "<") {
      ++ahead;
    }
    if (end == std::string_view::npos)
      break;
    start = end + 1;
  }
  SIGHTCHECK_CHECK(report.RevListOutput == kept);
  SIGHTCHECK_CHECK(report.RevListAhead == (ahead == 0 ? "" : sentence(ahead, "ahead of")));
  SIGHTCHECK_CHECK(report.RevListBehind == (behind == 0 ? "" : sentence(behind, "behind")));
  SIGHTCHECK_CHECK(report.RevListError.empty() != failed);
  SIGHTCHECK_CHECK(report.StatusError.empty() && report.FetchOutput.empty());
  return 0;
}
