/*
 * Checks that Trie::prefix_search returns every key beginning with a prefix, matching bytes rather
 * than characters, so the lone lead byte 0xC4 finds all three keys that start with it. An empty
 * prefix returns every key, and has_prefix tells whether any key starts with the text.
 */
#include "server/trie.h"

#include <gtest/gtest.h>

#include <map>
#include <unordered_map>

namespace vela_local::server {
namespace {

TEST(Trie, FindsEveryKeyWithThePrefixByBytes) {
  const std::unordered_map<std::string, int32_t> vocab = {
      {"a", 0}, {"ab", 1}, {"abc", 2}, {"b", 3}, {"\xC4\xA0" "a", 4}, {"\xC4\xA0", 5}, {"\xC4\xA1", 6}};
  const auto trie = Trie<int32_t>::from_map(vocab);
  using Found = std::map<std::string, int32_t>;
  auto search = [&](std::string_view prefix) {
    const auto found = trie.prefix_search(prefix);
    return Found(found.begin(), found.end());
  };
  EXPECT_EQ(search("ab"), (Found{{"ab", 1}, {"abc", 2}}));
  EXPECT_EQ(search("\xC4\xA0"), (Found{{"\xC4\xA0", 5}, {"\xC4\xA0" "a", 4}}));
  EXPECT_EQ(search("\xC4"), (Found{{"\xC4\xA0", 5}, {"\xC4\xA0" "a", 4}, {"\xC4\xA1", 6}}));
  EXPECT_EQ(search("").size(), vocab.size());
  EXPECT_TRUE(search("abcd").empty());
  EXPECT_TRUE(trie.has_prefix("ab"));
  EXPECT_FALSE(trie.has_prefix("c"));
}

}  // namespace
}  // namespace vela_local::server
