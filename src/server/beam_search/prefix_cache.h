#pragma once
// Keys of the decoder's prefix cache: a context of ids as text, and the test
// for a stored context that ends with a looked-up one.

#include <span>
#include <string>
#include <string_view>

namespace vela_local::server::beam_search {

// The ids in decimal, separated by single spaces: {0, 15, 312} gives
// "0 15 312". Each id is truncated to an unsigned 64-bit number first; a
// negative id or NaN counts as 0, one of 2^64 or more as the largest number.
std::string context_key(std::span<const float> ids);

// Whether the context of `stored_key` ends with the context of `lookup_key`,
// compared id by id: "5 12 7" ends with "12 7", "5 312 7" does not.
bool ends_with_context(std::string_view stored_key, std::string_view lookup_key);

}  // namespace vela_local::server::beam_search
