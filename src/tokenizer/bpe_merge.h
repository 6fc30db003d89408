#pragma once
// The merge loop of byte-pair encoding for one segment.
//
//   merge_symbols("aaaa", {{{"a", "a"}, 0}});   // {"aa", "a", "a"}
//
// The segment starts as one symbol per character, the last one carrying
// END_OF_WORD_IDENTIFIER. Each step takes the adjacent pair with the lowest
// rank (a pair without a rule ranks as the largest int32_t; equal ranks go to
// the leftmost pair) and stops when that pair has no rule; otherwise every
// occurrence of the pair merges, from the left, an occurrence overlapping one
// just merged being skipped. The symbols left lose the end-of-word marker.
//
// A heap of pairs and an index of each pair's occurrences keep a step's cost
// to the pairs it changes, so a long segment costs O(n log n), not O(n^2).

#include <string>
#include <string_view>
#include <vector>

#include "tokenizer/bpe.h"

namespace vela_local::tokenizer {

std::vector<std::string> merge_symbols(std::string_view segment, const BpeCodes& bpe_codes);

}  // namespace vela_local::tokenizer
