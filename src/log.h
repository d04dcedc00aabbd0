#pragma once

#include <time.h>

#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "result.h"

namespace sightcheck {

// One operand of a log line: a text or an integer. A failure is shown by its message.
class LogOperand {
 public:
  LogOperand(std::string_view text) : text(text) {}
  LogOperand(const std::string& text) : text(text) {}
  LogOperand(const char* text) : text(text) {}
  LogOperand(const Error& error) : text(error.message) {}
  template <std::integral I>
  LogOperand(I number) : isNumber(true), number(static_cast<int64_t>(number)) {}

  bool isNumber = false;
  std::string_view text;
  int64_t number = 0;
};

// Converts from the first operand so that the caller's place is recorded with it.
struct LogHere {
  template <typename T>
  requires std::convertible_to<const T&, std::string_view> LogHere(
      const T& t, const char* file = __builtin_FILE(), int line = __builtin_LINE())
      : text(t), file(file), line(line) {}
  std::string_view text;
  const char* file;
  int line;
};

// printf-style filling of "%s", "%d", "%v", "%q" and widths such as "%-6s"; "%%" is a percent.
std::string formatText(std::string_view format, std::initializer_list<LogOperand> operands);

// Operands joined by single blanks.
std::string joinOperands(std::initializer_list<LogOperand> operands);

// "HH:MM:SS BASE:LINE: " for a local time and a source place.
std::string logHeader(const struct tm& local, std::string_view file, int line);

// Writes header, message and, when the message lacks one, a line break: one write per line.
void emitLogLine(time_t when, std::string_view file, int line, std::string_view message);

// Plain log line: operands joined by one blank, a line break appended.
template <typename... Operands>
void logLine(LogHere first, const Operands&... rest) {
  const time_t now = time(nullptr);
  std::string message = joinOperands({LogOperand(first.text), LogOperand(rest)...});
  message.push_back('\n');
  emitLogLine(now, first.file, first.line, message);
}

// Formatted log line: a line break is added only when the message does not end with one.
template <typename... Operands>
void logFormat(LogHere format, const Operands&... operands) {
  const time_t now = time(nullptr);
  emitLogLine(now, format.file, format.line, formatText(format.text, {LogOperand(operands)...}));
}

// Where log lines go; standard error unless a test swaps it. Returns the previous descriptor.
int exchangeLogDescriptor(int fd);

}  // namespace sightcheck
