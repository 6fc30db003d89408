#pragma once
// The merge loop of byte-pair encoding for one segment.
//
//   Merger merger({{{"a", "a"}, 0}});
//   merger.merge("aaaa");   // {"aa", "a", "a"}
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
// Every symbol that a rule names is numbered once, at construction, so that a
// pair is looked up by two numbers rather than two strings; a symbol that no
// rule names takes part in no rule. The working lists are kept from one
// segment to the next.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "tokenizer/bpe.h"

namespace vela_local::tokenizer {

class Merger {
 public:
  explicit Merger(const BpeCodes& bpe_codes);

  // The symbols of `segment` once no rule applies, without the end-of-word marker.
  std::vector<std::string> merge(std::string_view segment);

 private:
  struct Rule {
    uint64_t pair;  // the numbers of its two symbols; kFreeSlot in a free slot of the table
    int32_t rank;
    uint32_t merged;  // the number of the two symbols joined
    size_t group;     // its pair's occurrences in the segment being merged, kNone when none
  };

  // A symbol of the working list: the bytes [begin, end) of the segment followed
  // by the end-of-word marker. A symbol merges by absorbing its right neighbour,
  // so it keeps its index and `begin` for life and the indices of live symbols
  // grow along the list: an index orders symbols as list positions do.
  struct Symbol {
    size_t begin;
    size_t end;
    size_t prev;
    size_t next;
    uint32_t id;
    bool alive;
  };

  // One adjacent pair as it stood when recorded: the left symbol (its index is
  // the pair's position), where the right symbol starts and where it ends. The
  // pair is still in the list when all three still hold.
  struct Occurrence {
    size_t left;
    size_t middle;
    size_t end;
  };

  struct BigramWithPos {
    int32_t rank;
    Occurrence occurrence;
    size_t group;  // kNone for a pair without a rule
  };

  // The occurrences of one rule's pair, as a list threaded through
  // `occurrences_` (most recent first).
  struct Group {
    Rule* rule;
    size_t head;
  };

  struct Recorded {
    Occurrence occurrence;
    size_t next_in_group;
  };

  struct StringHash {
    using is_transparent = void;
    size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
  };

  struct LaterPair;

  uint32_t id_of(std::string_view symbol) const;
  size_t slot_of(uint64_t pair) const;
  Rule* rule_of(uint32_t left, uint32_t right);
  std::string_view text_of(size_t index) const;
  bool is_current(const Occurrence& occurrence) const;
  void record_pair(size_t left);
  void push(const BigramWithPos& pair);
  void merge_all(size_t group);
  void join(size_t left, uint32_t merged);
  std::vector<std::string> symbols() const;
  void end_segment() noexcept;

  std::unordered_map<std::string, uint32_t, StringHash, std::equal_to<>> ids_;
  // A hash table by Rule::pair, open addressed, at most half full: no lookup
  // allocates, divides or follows a pointer.
  std::vector<Rule> rules_;

  std::string text_;
  std::vector<Symbol> symbols_;
  std::vector<BigramWithPos> heap_;
  std::vector<Group> groups_;
  std::vector<Recorded> occurrences_;
  std::vector<Occurrence> batch_;
};

}  // namespace vela_local::tokenizer
