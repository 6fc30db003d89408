#pragma once
// Vocabulary prefix search: every key that starts with given bytes.
//
//   Trie<int32_t> trie = Trie<int32_t>::from_map(token_to_id);
//   for (const auto& [token, id] : trie.prefix_search("\xC4\xA0")) ...

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vela_local::server {

// Keys sorted by bytes, so the keys that share a prefix form one run that a
// binary search finds.
template <typename V>
class Trie {
 public:
  template <typename Map>
  static Trie from_map(const Map& map) {
    Trie trie;
    trie.entries_.reserve(map.size());
    for (const auto& [key, value] : map) trie.entries_.emplace_back(key, value);
    std::sort(trie.entries_.begin(), trie.entries_.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    return trie;
  }

  // Every (key, value) whose key begins with `prefix`, the key equal to it
  // included, in byte order of the keys. The empty prefix returns every entry.
  std::vector<std::pair<std::string, V>> prefix_search(std::string_view prefix) const {
    std::vector<std::pair<std::string, V>> found;
    for (auto it = first_at_or_after(prefix); it != entries_.end() && it->first.starts_with(prefix); ++it) {
      found.push_back(*it);
    }
    return found;
  }

  // Whether any key begins with `prefix`.
  bool has_prefix(std::string_view prefix) const {
    auto it = first_at_or_after(prefix);
    return it != entries_.end() && it->first.starts_with(prefix);
  }

 private:
  using Entries = std::vector<std::pair<std::string, V>>;

  typename Entries::const_iterator first_at_or_after(std::string_view prefix) const {
    return std::lower_bound(entries_.begin(), entries_.end(), prefix,
                            [](const auto& entry, std::string_view key) { return std::string_view(entry.first) < key; });
  }

  Entries entries_;
};

}  // namespace vela_local::server
