/*
 * Checks the text helpers, from path cleaning and Unicode white space to quoting and error texts,
 * on edge cases rather than typical input. Apart from the last test, which compares directly, the
 * tests walk a local table of inputs and wanted results. The expectations are non-fatal and the
 * trace names the row, so one wrong row neither hides the others nor leaves its input in doubt.
 */
#include "text.h"

#include <errno.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace sightcheck {
namespace {

TEST(LexicalClean, FollowsTheRules) {
  struct Case {
    std::string_view in, want;
  };
  // In "a/../../b" the first ".." takes "a" away; the second finds nothing to remove and stays,
  // giving "../b". Below a root it is dropped instead, so "/.." is "/". A relative path with
  // nothing left becomes ".". Names such as "..." and "..b" are ordinary.
  const Case cases[] = {{"//a//b", "/a/b"},
                        {"a/./b", "a/b"},
                        {"a/b/..", "a"},
                        {"/..", "/"},
                        {"a/../../b", "../b"},
                        {"/src/", "/src"},
                        {"a/..", "."},
                        {"", "."},
                        {"./", "."},
                        {"../a/../..", "../.."},
                        {"/src/x/../a", "/src/a"},
                        {"/", "/"},
                        {"//", "/"},
                        {"///a///", "/a"},
                        {".", "."},
                        {"..", ".."},
                        {"../", ".."},
                        {"/../../a/..", "/"},
                        {"a/b/../../..", ".."},
                        {"a//b/./c/..", "a/b"},
                        {"/./", "/"},
                        {"a/b/", "a/b"},
                        {"...", "..."},
                        {"a/.../b/..", "a/..."},
                        {".a/..b/..", ".a"},
                        {"a/../b/../c", "c"},
                        {"./../a", "../a"},
                        {"/a/./../b/", "/b"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(lexicalClean(c.in), c.want);
  }
}

// U+0085 and U+00A0 are two bytes each in UTF-8 and not white space to a byte-wise check.
TEST(WhiteSpace, UnicodeSpaces) {
  struct Case {
    std::string_view in;
    size_t want;
  };
  // The wanted length counts bytes at offset 0. The zero rows include a lead byte without its
  // continuation, "\xc2\x20", whose space comes only at offset 1, and "\xc0\xa0", an overlong form
  // of the plain space.
  const Case cases[] = {{" ", 1},        {"\t", 1},       {"\n", 1},     {"\v", 1},
                        {"\f", 1},       {"\r", 1},       {"\u0085", 2}, {"\u00a0", 2},
                        {"\u1680", 3},   {"\u2000", 3},   {"\u200a", 3}, {"\u2028", 3},
                        {"\u2029", 3},   {"\u202f", 3},   {"\u205f", 3}, {"\u3000", 3},
                        {"x", 0},        {"\u200b", 0},   {"\xc2", 0},   {"\xc2\x20", 0},
                        {"\xe2\x80", 0}, {"\xc0\xa0", 0}, {"\u00e9", 0}, {"\x1c", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(quote(c.in));
    EXPECT_EQ(spaceLengthAt(c.in, 0), c.want);
    // No row is empty, so a wanted length of 0 never equals the size: "\xc2\x20" gives 0 against 2
    // and is not blank.
    EXPECT_EQ(isBlank(c.in), c.want == c.in.size());
  }
}

TEST(SplitFields, SplitsAtRunsOfWhiteSpace) {
  struct Case {
    std::string_view in;
    std::vector<std::string> want;
  };
  // White space at either end makes no empty field. Invalid bytes belong to a field, and a stray
  // "\xc2" does not swallow the space after it.
  const Case cases[] = {
      {"", {}},
      {" \t\n", {}},
      {"git status --porcelain -uall", {"git", "status", "--porcelain", "-uall"}},
      {"  git\t\tfetch \n", {"git", "fetch"}},
      {"a\u00a0b\u0085c\u3000d", {"a", "b", "c", "d"}},
      {"caf\u00e9 \xff\xfe", {"caf\u00e9", "\xff\xfe"}},
      {"\xc2 x", {"\xc2", "x"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(quote(c.in));
    EXPECT_EQ(splitFields(c.in), c.want);
  }
}

TEST(TrimSpace, RemovesUnicodeWhiteSpaceAtBothEnds) {
  struct Case {
    std::string_view in, want;
  };
  // In " \xc2\xa0\xc2" the space and the two-byte U+00A0 go, while the unfinished last byte stays
  // because it is no white space.
  const Case cases[] = {{"", ""},
                        {" \t\r\n", ""},
                        {"BRAMBLE_REVIEW_LOG", "BRAMBLE_REVIEW_LOG"},
                        {" \tREVIEW LOG\n", "REVIEW LOG"},
                        {"\u00a0\u2003x\u0085\u3000", "x"},
                        {"\xffx\xc2", "\xffx\xc2"},
                        {" \xc2\xa0\xc2", "\xc2"},
                        {"a \u00a0 b", "a \u00a0 b"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(quote(c.in));
    EXPECT_EQ(trimSpace(c.in), c.want);
  }
}

TEST(Quote, EscapesWhatCannotBePrinted) {
  struct Case {
    std::string_view in, want;
  };
  // Raw strings hold the escapes as literal backslashes; ordinary literals mark characters that
  // must come through unchanged. The row with a NUL needs its explicit length 3, or the view would
  // end before the first byte. "\xed\xa0\x80" would encode a surrogate, which is not valid UTF-8,
  // so its bytes are escaped singly.
  const Case cases[] = {{"", R"("")"},
                        {"no", R"("no")"},
                        {"a\"b", R"("a\"b")"},
                        {"back\\slash", R"("back\\slash")"},
                        {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
                        {std::string_view("\0\x1b\x7f", 3), R"("\x00\x1b\x7f")"},
                        {"caf\u00e9 \u65e5\u672c", "\"caf\u00e9 \u65e5\u672c\""},
                        {"\xff", R"("\xff")"},
                        {"\xc3", R"("\xc3")"},
                        {"\xed\xa0\x80", R"("\xed\xa0\x80")"},
                        {"\u0085\u00a0\u200b", R"("\u0085\u00a0\u200b")"},
                        {"\U0001f600", "\"\U0001f600\""},
                        {"\U000f0000", R"("\U000f0000")"}};
  for (const Case& c : cases) {
    // The wanted text is traced because the input may hold control or invalid bytes.
    SCOPED_TRACE(c.want);
    EXPECT_EQ(quote(c.in), c.want);
  }
}

TEST(ReasonText, LowerCaseSystemTexts) {
  EXPECT_EQ(reasonText(ENOENT), "no such file or directory");
  EXPECT_EQ(reasonText(EISDIR), "is a directory");
  EXPECT_EQ(reasonText(EACCES), "permission denied");
  EXPECT_EQ(reasonText(ENOSPC), "no space left on device");
  // No system error has this number, so the number itself has to appear in the text.
  EXPECT_EQ(reasonText(-1), "errno -1");
}

}  // namespace
}  // namespace sightcheck
