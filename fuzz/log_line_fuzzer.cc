// Log lines and the texts in them over any path bytes: the progress line, the header, the plain
// and formatted lines as they reach the log's descriptor, and the tool's own formats filled with
// any operands. A path always comes out byte for byte, and a line ends with exactly one line
// feed of its own unless its message brought one.
//
// Bytes 0 and 1 say which report fields are set, bytes 2 to 4 give a time of day, bytes 5 and 6
// a source line and byte 7 a field width; the rest, split at NUL bytes, is the repository path,
// a second text and a format.

#include <time.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "check.h"
#include "git.h"
#include "log.h"
#include "reference.h"
#include "scratch.h"
#include "text.h"

namespace {

constexpr size_t headerBytes = 8;

std::string twoDigits(int value) {
  char buffer[8];
  std::snprintf(buffer, sizeof buffer, "%02d", value);
  return buffer;
}

std::string referenceHeader(const struct tm& local, std::string_view file, int line) {
  std::string_view base = "???";
  if (!file.empty()) {
    const size_t slash = file.rfind('/');
    base = slash == std::string_view::npos ? file : file.substr(slash + 1);
  }
  return twoDigits(local.tm_hour) + ":" + twoDigits(local.tm_min) + ":" + twoDigits(local.tm_sec) +
         " " + std::string(base) + ":" + std::to_string(file.empty() ? 0 : line) + ": ";
}

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

// A line this file wrote now at the given source line, holding message whole.
bool isOwnLine(std::string_view written, int line, std::string_view message) {
  return fuzzing::takeHeader(written, "log_line_fuzzer.cc") == line && written == message;
}

// The text with its percent signs doubled, so a format shows it as it is.
std::string literal(std::string_view text) {
  std::string out;
  for (const char c : text) {
    out.push_back(c);
    if (c == '%')
      out.push_back('%');
  }
  return out;
}

// Every width in the format has at most four digits. The tool's formats are constants with
// small widths, so a width that asks for gigabytes of blanks is no input it can get.
bool hasSmallWidths(std::string_view format) {
  for (size_t i = format.find('%'); i != std::string_view::npos; i = format.find('%', i + 1)) {
    size_t k = i + 1;
    if (k < format.size() && format[k] == '-')
      ++k;
    size_t digits = 0;
    while (k + digits < format.size() && isDigit(format[k + digits]))
      ++digits;
    if (digits > 4)
      return false;
  }
  return true;
}

std::string withLineEnd(std::string message) {
  if (message.empty() || message.back() != '\n')
    message.push_back('\n');
  return message;
}

void checkProgress(unsigned fields, const std::string& path) {
  sightcheck::GitReport report;
  report.RepoPath = path;
  std::string* const set[] = {&report.StatusError,   &report.FetchError,   &report.RemoteError,
                              &report.RevListError,  &report.StatusOutput, &report.RevListAhead,
                              &report.RevListBehind, &report.FetchOutput,  &report.SkipOutput,
                              &report.SkipError,     &report.RevListOutput};
  for (size_t bit = 0; bit < std::size(set); ++bit) {
    if ((fields >> bit & 1) != 0)
      *set[bit] = "x";
  }
  const auto has = [fields](unsigned bit) { return (fields >> bit & 1) != 0; };
  std::string code = "[";
  code += has(0) || has(1) || has(2) || has(3) ? '!' : ' ';
  code += has(4) ? 'M' : ' ';
  code += has(5) ? 'A' : ' ';
  code += has(6) ? 'B' : ' ';
  code += has(7) ? 'F' : ' ';
  code += has(8) ? 'S' : ' ';
  SIGHTCHECK_CHECK(report.Progress() == code + "] " + path);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < headerBytes)
    return 0;
  const auto byte = [data](size_t i) { return static_cast<unsigned>(data[i]); };
  const unsigned fields = byte(0) | byte(1) << 8;
  struct tm local {};
  local.tm_hour = static_cast<int>(byte(2) % 24);
  local.tm_min = static_cast<int>(byte(3) % 60);
  local.tm_sec = static_cast<int>(byte(4) % 61);
  const int line = static_cast<int>(byte(5) | byte(6) << 8);
  const size_t width = byte(7) % 100;
  const std::string_view rest(reinterpret_cast<const char*>(data) + headerBytes,
                              size - headerBytes);
  std::vector<std::string> pieces = fuzzing::splitAt(rest, '\0');
  pieces.resize(std::max<size_t>(pieces.size(), 3));
  const std::string& path = pieces[0];
  const std::string& other = pieces[1];
  const std::string& format = pieces[2];

  checkProgress(fields, path);
  SIGHTCHECK_CHECK(sightcheck::logHeader(local, other, line) ==
                   referenceHeader(local, other, line));

  const sightcheck::Error failure{other, {}};
  SIGHTCHECK_CHECK(sightcheck::joinOperands({path, other, int64_t{-42}, failure}) ==
                   path + " " + other + " -42 " + other);
  SIGHTCHECK_CHECK(sightcheck::joinOperands({path}) == path);

  // The tool's formats keep every operand's bytes; %q shows its operand quoted.
  SIGHTCHECK_CHECK(sightcheck::gitErrorText(path, failure) ==
                   "[ERROR] Could not execute [" + path + "]: " + other + "\n");
  SIGHTCHECK_CHECK(sightcheck::formatText("Opening %s at %s", {other, path}) ==
                   "Opening " + other + " at " + path);
  SIGHTCHECK_CHECK(
      sightcheck::formatText("Found output path in environment variable: %s=%s", {other, path}) ==
      "Found output path in environment variable: " + other + "=" + path);
  SIGHTCHECK_CHECK(sightcheck::formatText("Could not open file for appending: [%s] Error: %v",
                                          {other, sightcheck::Error{path, {}}}) ==
                   "Could not open file for appending: [" + other + "] Error: " + path);
  SIGHTCHECK_CHECK(sightcheck::formatText("invalid boolean value %q for -%s: %v",
                                          {path, other, "parse error"}) ==
                   "invalid boolean value " + sightcheck::quote(path) + " for -" + other +
                       ": parse error");
  SIGHTCHECK_CHECK(
      sightcheck::formatText("Still running after %ds: %s in %s", {line, other, path}) ==
      "Still running after " + std::to_string(line) + "s: " + other + " in " + path);

  // A width pads with blanks on the side away from the alignment and never cuts the operand.
  for (const bool left : {false, true}) {
    const std::string verb = "%" + std::string(left ? "-" : "") + std::to_string(width) + "s";
    const std::string got = sightcheck::formatText(literal(path) + verb + literal(other), {format});
    SIGHTCHECK_CHECK(got.size() >= path.size() + format.size() + other.size());
    SIGHTCHECK_CHECK(got.substr(0, path.size()) == path);
    SIGHTCHECK_CHECK(got.substr(got.size() - other.size()) == other);
    const std::string middle = got.substr(path.size(), got.size() - path.size() - other.size());
    const size_t padding = middle.size() - format.size();
    SIGHTCHECK_CHECK(middle.substr(left ? 0 : padding, format.size()) == format);
    SIGHTCHECK_CHECK(middle.substr(left ? format.size() : 0, padding) == std::string(padding, ' '));
    SIGHTCHECK_CHECK(padding <= width);
    bool ascii = true;
    for (const char c : format)
      ascii = ascii && static_cast<unsigned char>(c) < 0x80;
    if (ascii)
      SIGHTCHECK_CHECK(padding == (width > format.size() ? width - format.size() : 0));
  }
  // Any format: what is not a placeholder comes out as written.
  if (hasSmallWidths(format)) {
    const std::string filled = sightcheck::formatText(format, {path, other});
    if (format.find('%') == std::string::npos)
      SIGHTCHECK_CHECK(filled == format);
  }

  // What reaches the log's descriptor: one header, the message, one line feed unless the
  // message ends with one.
  fuzzing::LogSink log;
  const time_t when = 86400 * 365 + local.tm_hour * 3600 + local.tm_min * 60 + local.tm_sec;
  struct tm shown {};
  SIGHTCHECK_CHECK(localtime_r(&when, &shown) != nullptr);
  sightcheck::emitLogLine(when, other, line, path);
  SIGHTCHECK_CHECK(log.take() == sightcheck::logHeader(shown, other, line) + withLineEnd(path));

  sightcheck::logLine(path, other, line);
  const int plainLine = __LINE__ - 1;
  SIGHTCHECK_CHECK(
      isOwnLine(log.take(), plainLine, path + " " + other + " " + std::to_string(line) + "\n"));
  sightcheck::logLine(path);
  const int aloneLine = __LINE__ - 1;
  SIGHTCHECK_CHECK(isOwnLine(log.take(), aloneLine, path + "\n"));
  sightcheck::logFormat("Opening %s at %s", other, path);
  const int formattedLine = __LINE__ - 1;
  SIGHTCHECK_CHECK(
      isOwnLine(log.take(), formattedLine, withLineEnd("Opening " + other + " at " + path)));
  return 0;
}
