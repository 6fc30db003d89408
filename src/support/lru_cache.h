#pragma once
// A map of fixed capacity that evicts its least recently used entry when a new
// key arrives at a full map.
//
//   LruCache<std::string, int> cache(2);
//   cache.put("a", 1);
//   if (const int* v = cache.get("a")) ...       // "a" is now the most recent
//   cache.for_each([](const std::string& key, const int&) { return true; });  // walk, most recent first

#include <cstddef>
#include <list>
#include <optional>
#include <unordered_map>
#include <utility>

namespace vela_local::support {

template <typename K, typename V, typename Hash = std::hash<K>>
class LruCache {
 public:
  explicit LruCache(size_t capacity) : capacity_(capacity) {}

  LruCache(const LruCache&) = delete;
  LruCache& operator=(const LruCache&) = delete;
  LruCache(LruCache&&) = default;
  LruCache& operator=(LruCache&&) = default;

  size_t size() const { return index_.size(); }
  size_t capacity() const { return capacity_; }

  // The value under `key`, made the most recently used; null when absent.
  // The pointer is valid until the next change of the map.
  V* get(const K& key) {
    auto found = index_.find(key);
    if (found == index_.end()) return nullptr;
    entries_.splice(entries_.begin(), entries_, found->second);
    return &found->second->second;
  }

  // Inserts as the most recently used entry. An equal key has its value
  // replaced and the old value returned; a new key at a full map first evicts
  // the least recently used entry.
  std::optional<V> put(K key, V value) {
    auto found = index_.find(key);
    if (found != index_.end()) {
      entries_.splice(entries_.begin(), entries_, found->second);
      return std::exchange(found->second->second, std::move(value));
    }
    if (capacity_ == 0) return std::nullopt;
    if (index_.size() == capacity_) {
      index_.erase(entries_.back().first);
      entries_.pop_back();
    }
    entries_.emplace_front(std::move(key), std::move(value));
    index_.emplace(entries_.front().first, entries_.begin());
    return std::nullopt;
  }

  // Removes the entry under `key` and returns its value.
  std::optional<V> pop(const K& key) {
    auto found = index_.find(key);
    if (found == index_.end()) return std::nullopt;
    std::optional<V> value(std::move(found->second->second));
    entries_.erase(found->second);
    index_.erase(found);
    return value;
  }

  // Visits entries from the most to the least recently used without changing
  // their recency; stops when `visit(key, value)` returns false.
  template <typename Visit>
  void for_each(Visit visit) const {
    for (const auto& [key, value] : entries_) {
      if (!visit(key, value)) return;
    }
  }

 private:
  using Entries = std::list<std::pair<K, V>>;
  size_t capacity_;
  Entries entries_;
  std::unordered_map<K, typename Entries::iterator, Hash> index_;
};

}  // namespace vela_local::support
