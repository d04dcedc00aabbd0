#include "text.h"

#include <gtest/gtest.h>

namespace sightcheck {
namespace {

TEST(LexicalClean, FollowsTheRules) {
  struct Case {
    std::string_view in, want;
  };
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
                        {"/src/x/../a", "/src/a"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(lexicalClean(c.in), c.want);
  }
}

}  // namespace
}  // namespace sightcheck
