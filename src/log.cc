/*
 * Builds log messages from text and integer operands and writes them, one header per message, to a
 * descriptor that can be swapped. formatText and joinOperands touch no shared state, so callers
 * prepare the message before any lock is taken. emitLogLine then assembles header and message in
 * one shared buffer and writes it while holding logMutex, which keeps lines of different threads
 * from mixing.
 */
#include "log.h"

#include <errno.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <mutex>

#include "fd.h"
#include "text.h"

namespace sightcheck {

namespace {

std::mutex logMutex;
std::string logBuffer;  // reused for every line, guarded by logMutex
std::atomic<int> logDescriptor{STDERR_FILENO};

// Counts the bytes that do not have the UTF-8 continuation form 10xxxxxx, so "é" (two bytes)
// counts as one and padded columns line up better than by byte length.
size_t runeCount(std::string_view s) {
  size_t count = 0;
  for (const char c : s) {
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80)
      ++count;
  }
  return count;
}

std::string_view baseName(std::string_view path) {
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Takes a non-negative value and keeps its last two digits: 7 gives "07".
void appendTwoDigits(std::string& out, int value) {
  out.push_back(static_cast<char>('0' + value / 10 % 10));
  out.push_back(static_cast<char>('0' + value % 10));
}

}  // namespace

std::string formatText(std::string_view format, std::initializer_list<LogOperand> operands) {
  std::string out;
  out.reserve(format.size() + 32);
  auto next = operands.begin();
  for (size_t i = 0; i < format.size(); ++i) {
    const char c = format[i];
    if (c != '%' || i + 1 == format.size()) {
      out.push_back(c);
      continue;
    }
    size_t k = i + 1;
    bool leftAlign = false;
    if (format[k] == '-') {
      leftAlign = true;
      ++k;
    }
    size_t width = 0;
    while (k < format.size() && format[k] >= '0' && format[k] <= '9') {
      width = width * 10 + static_cast<size_t>(format[k] - '0');
      ++k;
    }
    // Checked before an operand is taken, so a literal percent uses none up.
    if (k < format.size() && format[k] == '%') {
      out.push_back('%');
      i = k;
      continue;
    }
    // Every format is a constant written with its operands, so this only keeps the reads in
    // bounds: what cannot be filled stays as written.
    if (k == format.size() || next == operands.end()) {
      out.append(format.substr(i));
      break;
    }
    const char verb = format[k];
    // Leaves i on the verb; the loop's own increment then steps past it.
    i = k;
    const LogOperand& operand = *next++;
    std::string piece;
    // The operand's type decides, not the verb: a number prints as digits even under "%s".
    if (operand.isNumber) {
      piece = std::to_string(operand.number);
    } else if (verb == 'q') {
      piece = quote(operand.text);
    } else {
      piece = operand.text;
    }
    // The width is a minimum and nothing is cut: "%-6s" with "abc" adds three blanks after it,
    // with "abcdefgh" none.
    const size_t length = runeCount(piece);
    if (length < width && !leftAlign)
      out.append(width - length, ' ');
    out += piece;
    if (length < width && leftAlign)
      out.append(width - length, ' ');
  }
  return out;
}

std::string joinOperands(std::initializer_list<LogOperand> operands) {
  std::string out;
  bool first = true;
  for (const LogOperand& operand : operands) {
    if (!first)
      out.push_back(' ');
    first = false;
    if (operand.isNumber) {
      out += std::to_string(operand.number);
    } else {
      out += operand.text;
    }
  }
  return out;
}

std::string logHeader(const struct tm& local, std::string_view file, int line) {
  std::string header;
  header.reserve(32 + file.size());
  appendTwoDigits(header, local.tm_hour);
  header.push_back(':');
  appendTwoDigits(header, local.tm_min);
  header.push_back(':');
  appendTwoDigits(header, local.tm_sec);
  header.push_back(' ');
  header += file.empty() ? std::string_view("???") : baseName(file);
  header.push_back(':');
  header += std::to_string(file.empty() ? 0 : line);
  header += ": ";
  return header;
}

void emitLogLine(time_t when, std::string_view file, int line, std::string_view message) {
  struct tm local {};
  localtime_r(&when, &local);
  std::lock_guard<std::mutex> lock(logMutex);
  logBuffer.clear();
  logBuffer += logHeader(local, file, line);
  logBuffer += message;
  // The empty check comes first because back() on an empty view is undefined.
  if (message.empty() || message.back() != '\n')
    logBuffer.push_back('\n');
  // A short write is finished rather than dropped; any failure is ignored.
  (void)writeAll(logDescriptor.load(), logBuffer);
}

int exchangeLogDescriptor(int fd) {
  // Waits for a line being written, so once this returns no line is still going to the old
  // descriptor.
  std::lock_guard<std::mutex> lock(logMutex);
  return logDescriptor.exchange(fd);
}

}  // namespace sightcheck
