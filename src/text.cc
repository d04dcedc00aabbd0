/*
 * Cleans and joins paths, splits, trims and quotes text, and words system errors for the user.
 * Splitting, trimming and quoting all walk a string by byte index through one strict UTF-8
 * decoder, so they agree on where a character or white space lies, and a malformed sequence costs
 * them one byte at a time. The path functions work on the text alone, except where a file's
 * identity or the working directory has to be looked up; the directory found first then serves for
 * the rest of the run.
 */
#include "text.h"

#include <errno.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

namespace sightcheck {

namespace {

struct Rune {
  int32_t value;  // -1: not valid UTF-8
  // Never 0, even for an invalid byte, so a loop that steps by it always moves on.
  size_t width;
};

// Strict UTF-8: overlong forms, surrogates and values past U+10FFFF are invalid, one byte each.
Rune decodeRune(std::string_view s, size_t i) {
  // The index is not checked here: callers must pass an i below s.size().
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char b0 = byte(i);
  if (b0 < 0x80)
    return {b0, 1};
  size_t width = 0;
  int32_t value = 0;
  // The range allowed for the second byte; later bytes have the full 0x80 to 0xBF. After 0xE0 it
  // starts at 0xA0, as E0 80 80 would be an overlong form, and after 0xED it ends at 0x9F, as ED
  // A0 80 would be the surrogate U+D800.
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    width = 2;
    value = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    width = 3;
    value = b0 & 0x0F;
    if (b0 == 0xE0)
      lo = 0xA0;
    if (b0 == 0xED)
      hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    width = 4;
    value = b0 & 0x07;
    if (b0 == 0xF0)
      lo = 0x90;
    if (b0 == 0xF4)
      hi = 0x8F;
  } else {
    return {-1, 1};
  }
  // A sequence cut off by the end of the text counts as one bad byte; the caller meets the bytes
  // after it on its next steps.
  if (i + width > s.size())
    return {-1, 1};
  for (size_t k = 1; k < width; ++k) {
    const unsigned char b = byte(i + k);
    if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xBF))
      return {-1, 1};
    // Each further byte adds six bits: for C3 A9 the lead byte leaves 3, and 3 << 6 | 0x29 gives
    // 0xE9.
    value = (value << 6) | (b & 0x3F);
  }
  return {value, width};
}

bool isSpaceRune(int32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

// Close to Unicode's graphic characters plus the ASCII blank: controls, separators other than
// U+0020, format characters, private use and non-characters are shown as escapes.
bool isPrintRune(int32_t r) {
  if (r < 0x20 || r == 0x7F)
    return false;
  if (r < 0x7F)
    return true;
  // Only 0x80 to 0x9F, the second block of control characters, can still be caught here.
  if (r < 0xA0)
    return false;
  if (isSpaceRune(r))
    return false;
  if (r == 0xAD || (r >= 0x200B && r <= 0x200F) || (r >= 0x202A && r <= 0x202E) ||
      (r >= 0x2060 && r <= 0x206F) || r == 0xFEFF || (r >= 0xFFF9 && r <= 0xFFFB)) {
    return false;
  }
  if (r >= 0xE000 && r <= 0xF8FF)
    return false;
  // The mask drops the lowest bit, so one test finds the last two code points of each plane:
  // U+FFFE and U+1FFFF both leave 0xFFFE.
  if ((r & 0xFFFE) == 0xFFFE || (r >= 0xFDD0 && r <= 0xFDEF))
    return false;
  if (r >= 0xF0000)
    return false;
  return true;
}

}  // namespace

std::string lexicalClean(std::string_view path) {
  // Dot segments are folded here: "/a/./b/../c/" becomes "/a/c/", and the loop below drops the
  // last slash. Its size test keeps the root "/" whole.
  std::string out = std::filesystem::path(path).lexically_normal().native();
  // The two differences: lexically_normal keeps a trailing slash ("/src/") and leaves an empty
  // path empty.
  while (out.size() > 1 && out.back() == '/')
    out.pop_back();
  if (out.empty())
    return ".";
  return out;
}

std::string joinPath(std::string_view dir, std::string_view name) {
  std::string joined;
  joined.reserve(dir.size() + 1 + name.size());
  joined.append(dir);
  // Added without looking, since cleaning folds doubled slashes: "/a/" and "b" go through "/a//b"
  // to "/a/b". An empty dir would therefore make the result absolute.
  joined.push_back('/');
  joined.append(name);
  return lexicalClean(joined);
}

std::string currentDirectory() {
  std::string buffer(256, '\0');
  // ERANGE means the buffer is too small, so it doubles from 256 to 512 and on until the path
  // fits.
  while (getcwd(buffer.data(), buffer.size()) == nullptr) {
    if (errno != ERANGE)
      return {};
    buffer.resize(buffer.size() * 2);
  }
  // The string still spans the whole buffer; this cuts it at the terminator that getcwd wrote.
  buffer.resize(strlen(buffer.c_str()));
  return buffer;
}

std::optional<FileIdentity> identityOf(const std::string& path) {
  struct stat info {};
  if (stat(path.c_str(), &info) != 0)
    return std::nullopt;
  return FileIdentity{info.st_dev, info.st_ino};
}

namespace {

// $PWD keeps the user's spelling of the directory (symbolic links included) when it is true.
std::string findWorkingDirectory() {
  const char* pwd = std::getenv("PWD");
  if (pwd == nullptr || pwd[0] != '/')
    return currentDirectory();
  const std::optional<FileIdentity> named = identityOf(pwd);
  // named is tested first because two failed lookups compare equal, which would let a false $PWD
  // through.
  if (named && named == identityOf("."))
    return pwd;
  return currentDirectory();
}

}  // namespace

std::string absolutePath(const std::string& path) {
  if (!path.empty() && path[0] == '/')
    return lexicalClean(path);
  // The tool never changes its directory, so one look serves the whole run.
  static const std::string workingDirectory = findWorkingDirectory();
  // Joining to an empty directory would turn "a/b" into "/a/b", a different place.
  if (workingDirectory.empty())
    return lexicalClean(path);
  return joinPath(workingDirectory, path);
}

size_t spaceLengthAt(std::string_view s, size_t i) {
  const Rune r = decodeRune(s, i);
  return r.value >= 0 && isSpaceRune(r.value) ? r.width : 0;
}

std::vector<std::string> splitFields(std::string_view s) {
  std::vector<std::string> fields;
  size_t i = 0;
  // npos means that no word is open.
  size_t start = std::string_view::npos;
  while (i < s.size()) {
    const size_t space = spaceLengthAt(s, i);
    if (space > 0) {
      if (start != std::string_view::npos) {
        fields.emplace_back(s.substr(start, i - start));
        start = std::string_view::npos;
      }
      i += space;
    } else {
      if (start == std::string_view::npos)
        start = i;
      // One byte is enough even inside a longer character, because a continuation byte on its own
      // decodes as invalid. The A0 in C3 A0 is thus not mistaken for the blank U+00A0.
      ++i;
    }
  }
  if (start != std::string_view::npos)
    fields.emplace_back(s.substr(start));
  return fields;
}

// The result points into the caller's text and must not outlive it.
std::string_view trimSpace(std::string_view s) {
  size_t begin = 0;
  while (begin < s.size()) {
    const size_t space = spaceLengthAt(s, begin);
    if (space == 0)
      break;
    begin += space;
  }
  // Scan forward for the end of the last non-space rune: UTF-8 cannot be decoded backwards
  // safely when it may be invalid.
  size_t end = begin;
  for (size_t i = begin; i < s.size();) {
    const size_t space = spaceLengthAt(s, i);
    if (space > 0) {
      i += space;
    } else {
      // Only a non-space character moves end, so inner blanks stay: for "a b " it goes to 1, then
      // to 3, and the last blank leaves it there.
      i += decodeRune(s, i).width;
      end = i;
    }
  }
  return s.substr(begin, end - begin);
}

bool isBlank(std::string_view s) {
  return trimSpace(s).empty();
}

std::string quote(std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    const Rune r = decodeRune(s, i);
    // Only this byte is escaped, as in \xff, and decoding starts again at the next one.
    if (r.value < 0) {
      const auto b = static_cast<unsigned char>(s[i]);
      out += "\\x";
      out.push_back(hex[b >> 4]);
      out.push_back(hex[b & 0xF]);
      i += 1;
      continue;
    }
    const int32_t c = r.value;
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (isPrintRune(c)) {
      out.append(s.substr(i, r.width));
    } else {
      switch (c) {
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default: {
          char buf[16];
          if (c < 0x20 || c == 0x7F) {
            std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(c));
          } else if (c < 0x10000) {
            std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(c));
          } else {
            std::snprintf(buf, sizeof buf, "\\U%08x", static_cast<unsigned>(c));
          }
          out += buf;
        }
      }
    }
    i += r.width;
  }
  out.push_back('"');
  return out;
}

std::string reasonText(int errnum) {
  // The text is a constant that the locale does not translate; an unknown number gives null.
  const char* description = strerrordesc_np(errnum);
  if (description == nullptr)
    return "errno " + std::to_string(errnum);
  return lowerInitial(description);
}

Error systemError(const std::string& what, int errnum) {
  return errnoError(what + ": " + reasonText(errnum), errnum);
}

std::string lowerInitial(std::string text) {
  // The second letter decides: "Killed" passes, "CPU" fails on its capital P and "I/O" on the
  // slash.
  if (text.size() >= 2 && text[0] >= 'A' && text[0] <= 'Z' && text[1] >= 'a' && text[1] <= 'z')
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

}  // namespace sightcheck
