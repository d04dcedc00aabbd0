// The quoting of the boolean error reads back, with a small decoder, as the text it was given,
// and shows no raw control byte.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "check.h"
#include "text.h"

namespace {

// Quotes the input, checks each byte of the result, and decodes it again to compare it with the
// input. unquote walks the text between the outer quotes and copies plain bytes through. It turns
// hex escapes into numbers with hexValue, and appendUtf8 encodes those that name code points. Any
// malformed escape yields nullopt, which fails the has_value check.
std::optional<uint32_t> hexValue(std::string_view digits) {
  uint32_t value = 0;
  for (const char c : digits) {
    value <<= 4;
    if (c >= '0' && c <= '9')
      value |= static_cast<uint32_t>(c - '0');
    else if (c >= 'a' && c <= 'f')
      value |= static_cast<uint32_t>(c - 'a' + 10);
    else
      return std::nullopt;
  }
  return value;
}

void appendUtf8(std::string& out, uint32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

std::optional<std::string> unquote(std::string_view quoted) {
  // A lone quote is both front and back, so without the size test it would decode as an empty
  // text.
  if (quoted.size() < 2 || quoted.front() != '"' || quoted.back() != '"')
    return std::nullopt;
  const std::string_view body = quoted.substr(1, quoted.size() - 2);
  std::string out;
  for (size_t i = 0; i < body.size(); ++i) {
    const char c = body[i];
    if (c == '"')
      return std::nullopt;
    if (c != '\\') {
      out.push_back(c);
      continue;
    }
    if (++i == body.size())
      return std::nullopt;
    const char kind = body[i];
    size_t digits = 0;
    // Each continue here moves the for loop on, so only x, u and U reach the hex digits below.
    switch (kind) {
      case '"':
      case '\\':
        out.push_back(kind);
        continue;
      case 'a':
        out.push_back('\a');
        continue;
      case 'b':
        out.push_back('\b');
        continue;
      case 'f':
        out.push_back('\f');
        continue;
      case 'n':
        out.push_back('\n');
        continue;
      case 'r':
        out.push_back('\r');
        continue;
      case 't':
        out.push_back('\t');
        continue;
      case 'v':
        out.push_back('\v');
        continue;
      case 'x':
        digits = 2;
        break;
      case 'u':
        digits = 4;
        break;
      case 'U':
        digits = 8;
        break;
      default:
        return std::nullopt;
    }
    // i still points at the kind letter and is below the size, so the subtraction cannot wrap.
    if (body.size() - i - 1 < digits)
      return std::nullopt;
    const std::optional<uint32_t> value = hexValue(body.substr(i + 1, digits));
    if (!value)
      return std::nullopt;
    i += digits;
    if (kind == 'x')
      out.push_back(static_cast<char>(*value));
    else
      appendUtf8(out, *value);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string quoted = sightcheck::quote(text);
  for (const char c : quoted)
    SIGHTCHECK_CHECK(static_cast<unsigned char>(c) >= 0x20 && c != 0x7F);
  const std::optional<std::string> back = unquote(quoted);
  SIGHTCHECK_CHECK(back.has_value());
  SIGHTCHECK_CHECK(*back == text);
  return 0;
}
