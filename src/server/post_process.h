#pragma once

#include "server/beam_search/decoder.h"

namespace vela_local::server {

// Tidies a returned hypothesis: one final "[EOL]" goes, then every unfinished
// piece ("...@@") at the end, unless nothing finished is left to keep.
struct PostProcess {
  static beam_search::SequenceItem postprocess(beam_search::SequenceItem item);
};

// A token that continues into the next one: at least two bytes, ending in "@@".
inline bool is_unfinished_piece(std::string_view token) { return token.size() >= 2 && token.ends_with("@@"); }

}  // namespace vela_local::server
