/*
 * Checks how the keys of several maps are merged into one sorted list, and how lists of paths are
 * logged under a count line.
 */
#include "map.h"

#include <regex>

#include <gtest/gtest.h>

#include "testing.h"

namespace sightcheck {
namespace {

using Keys = std::vector<std::string>;

TEST(SortUniqueKeys, UnionOfKeysInByteOrder) {
  const TextMap empty;
  const TextMap first = {{"/src/b", "x"}, {"/src/a", "y"}, {"/src/b/x", "z"}};
  // Chosen for byte order: B sorts before a, the hyphen (0x2d) before the slash (0x2f), and \xff
  // comes last, which holds if bytes compare as unsigned.
  const TextMap second = {{"/src/b-x", ""}, {"/src/B", "w"}, {"/src/b", "v"}, {"/src/\xff", ""}};
  struct Case {
    std::string name;
    std::vector<const TextMap*> maps;
    Keys want;
  };
  const Case cases[] = {
      {"no maps", {}, {}},
      {"empty maps", {&empty, &empty}, {}},
      {"one map", {&first}, {"/src/a", "/src/b", "/src/b/x"}},
      {"keys in both maps once",
       {&first, &empty, &second},
       {"/src/B", "/src/a", "/src/b", "/src/b-x", "/src/b/x", "/src/\xff"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sortUniqueKeys(c.maps), c.want);
  }
  EXPECT_EQ(mapKeys(second), (Keys{"/src/B", "/src/b", "/src/b-x", "/src/\xff"}));
  EXPECT_EQ(mapKeys(empty), Keys{});
}

TEST(PrintStrings, CountLineThenOneIndentedLinePerPath) {
  LogCapture log;
  // A list is printed in the order given, b before a, while the map's keys below come out sorted.
  printStrings({"/src/b", "/src/a"}, "Listed: %d");
  printMapKeys(TextMap{}, "Nothing here: %d");
  printMapKeys(TextMap{{"/src/z", "1"}, {"/src/y", "2"}}, "Sorted: %d");
  EXPECT_EQ(log.messages(), (Keys{"Listed: 2", "  /src/b", "  /src/a", "Nothing here: 0",
                                  "Sorted: 2", "  /src/y", "  /src/z"}));
  // The header names map.cc, where the lines are logged, and not this test as the caller.
  for (const std::string& line : log.lines())
    EXPECT_TRUE(std::regex_search(line, std::regex(R"(^\d\d:\d\d:\d\d map\.cc:\d+: )"))) << line;
}

}  // namespace
}  // namespace sightcheck
