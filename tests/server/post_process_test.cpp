/*
 * Checks PostProcess::postprocess: it drops one trailing "[EOL]", then trims the trailing tokens
 * ending in "@@" unless every token left ends so. The score passes through unchanged.
 */
#include "server/post_process.h"

#include <gtest/gtest.h>

namespace vela_local::server {
namespace {

using Tokens = std::vector<std::string>;

// A lone "@" lacks the "@@" ending, so it counts as finished.
TEST(PostProcess, DropsOneFinalEolThenTheUnfinishedTail) {
  struct Case {
    Tokens in;
    Tokens out;
  } cases[] = {
      {{"a", "Ġb", "[EOL]"}, {"a", "Ġb"}},
      {{"a", "b@@", "c@@"}, {"a"}},
      {{"a", "[EOL]", "b@@"}, {"a", "[EOL]"}},  // the "[EOL]" was not last when tested
      {{"a@@", "b@@"}, {"a@@", "b@@"}},         // nothing finished: unchanged
      {{"a@@", "[EOL]"}, {"a@@"}},
      {{"a", "[EOL]", "[EOL]"}, {"a", "[EOL]"}},
      {{"[EOL]"}, {}},
      {{}, {}},
      {{"@@"}, {"@@"}},
      {{"a", "@"}, {"a", "@"}},  // one byte is finished
      {{"x", "@", "@@"}, {"x", "@"}},
  };
  for (const Case& c : cases) {
    const auto item = PostProcess::postprocess({c.in, -1.25f});
    EXPECT_EQ(item.tokens, c.out);
    EXPECT_EQ(item.score, -1.25f);
  }
}

}  // namespace
}  // namespace vela_local::server
