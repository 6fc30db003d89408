/*
 * Turns float ids into the decoder's cache keys and compares keys id by id; whole-id matching
 * relies on each key separating ids with exactly one space.
 */
#include "server/beam_search/prefix_cache.h"

#include <cstdint>
#include <limits>

namespace vela_local::server::beam_search {

namespace {

uint64_t key_number(float id) {
  // NaN fails this comparison, so it maps to 0 like negative ids.
  if (!(id > 0.0f)) return 0;
  // At or above 2^64 the cast below would be undefined.
  if (id >= 18446744073709551616.0f) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(id);
}

}  // namespace

std::string context_key(std::span<const float> ids) {
  std::string key;
  for (float id : ids) {
    if (!key.empty()) key += ' ';
    key += std::to_string(key_number(id));
  }
  return key;
}

bool ends_with_context(std::string_view stored_key, std::string_view lookup_key) {
  if (!stored_key.ends_with(lookup_key)) return false;
  // A match must start at the key's start or just after a space, so "312 7" does not end with "12
  // 7".
  return stored_key.size() == lookup_key.size() || stored_key[stored_key.size() - lookup_key.size() - 1] == ' ';
}

}  // namespace vela_local::server::beam_search
