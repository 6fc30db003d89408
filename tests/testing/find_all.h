#pragma once
// The engine's find-all, by which the tokenizer's patterns are defined: the
// reference that the hand-written passes over text are compared with.

#include <re2/re2.h>

#include <string>
#include <string_view>
#include <vector>

namespace vela_local::testing {

// Visits the matches of `re` in `text` from left to right, without overlap,
// each search resuming where the previous match ended. `groups[0]` is the
// whole match, groups[i] the i-th capturing group (empty when it took no part).
template <typename Visit>
void for_each_match(const RE2& re, std::string_view text, int group_count, Visit visit) {
  std::vector<re2::StringPiece> groups(group_count + 1);
  size_t position = 0;
  while (position <= text.size() &&
         re.Match(text, position, text.size(), RE2::UNANCHORED, groups.data(), group_count + 1)) {
    visit(groups);
    const size_t end = static_cast<size_t>(groups[0].data() + groups[0].size() - text.data());
    // An empty match would be found again at the same place.
    position = groups[0].empty() ? end + 1 : end;
  }
}

}  // namespace vela_local::testing
