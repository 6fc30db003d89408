#include "tokenizer/bpe_merge.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <queue>
#include <unordered_map>
#include <utility>

namespace vela_local::tokenizer {
namespace {

constexpr int32_t kNoRule = std::numeric_limits<int32_t>::max();
constexpr size_t kNone = std::numeric_limits<size_t>::max();

bool is_continuation(char byte) { return (static_cast<unsigned char>(byte) & 0xC0) == 0x80; }

// The end of the UTF-8 character that starts at `begin`. Broken sequences
// split into characters as far as they go: a stray byte stands alone.
size_t character_end(std::string_view text, size_t begin) {
  const auto lead = static_cast<unsigned char>(text[begin]);
  const size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
  size_t end = begin + 1;
  while (end < text.size() && end - begin < length && is_continuation(text[end])) ++end;
  return end;
}

// A symbol of the working list: the bytes [begin, end) of the segment followed
// by the end-of-word marker. A symbol merges by absorbing its right neighbour,
// so it keeps its index and `begin` for life and the indices of live symbols
// grow along the list: an index orders symbols as list positions do.
struct Symbol {
  size_t begin;
  size_t end;
  size_t prev;
  size_t next;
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

struct LaterPair {
  bool operator()(const BigramWithPos& a, const BigramWithPos& b) const {
    return std::pair(a.rank, a.occurrence.left) > std::pair(b.rank, b.occurrence.left);
  }
};

// The occurrences of one rule's pair, as a list threaded through
// `Merger::occurrences_` (most recent first).
struct Group {
  int32_t rank;
  size_t head;
};

struct Recorded {
  Occurrence occurrence;
  size_t next_in_group;
};

class Merger {
 public:
  Merger(std::string_view segment, const BpeCodes& bpe_codes) : text_(segment), bpe_codes_(bpe_codes) {
    text_ += END_OF_WORD_IDENTIFIER;
    symbols_.reserve(segment.size());
    for (size_t begin = 0; begin < segment.size();) {
      const size_t end = character_end(segment, begin);
      const size_t index = symbols_.size();
      symbols_.push_back({begin, end, index == 0 ? kNone : index - 1, index + 1, true});
      begin = end;
    }
    if (symbols_.empty()) return;
    symbols_.back().end = text_.size();
    symbols_.back().next = kNone;
  }

  std::vector<std::string> run() {
    // Every merge records at most two pairs.
    std::vector<BigramWithPos> heap_storage;
    heap_storage.reserve(3 * symbols_.size());
    heap_ = decltype(heap_)(LaterPair(), std::move(heap_storage));
    occurrences_.reserve(3 * symbols_.size());
    for (size_t i = 0; i + 1 < symbols_.size(); ++i) record_pair(i);
    while (!heap_.empty()) {
      const BigramWithPos best = heap_.top();
      heap_.pop();
      if (!is_current(best.occurrence)) continue;
      if (best.group == kNone) break;
      merge_all(best.group);
    }
    return symbols();
  }

 private:
  std::string_view text_of(size_t index) const {
    return std::string_view(text_).substr(symbols_[index].begin, symbols_[index].end - symbols_[index].begin);
  }

  bool is_current(const Occurrence& occurrence) const {
    const Symbol& left = symbols_[occurrence.left];
    return left.alive && left.end == occurrence.middle && left.next != kNone &&
           symbols_[left.next].end == occurrence.end;
  }

  void record_pair(size_t left) {
    const size_t right = symbols_[left].next;
    const Occurrence occurrence{left, symbols_[left].end, symbols_[right].end};
    lookup_.first.assign(text_of(left));
    lookup_.second.assign(text_of(right));
    const auto rule = bpe_codes_.find(lookup_);
    if (rule == bpe_codes_.end()) {
      heap_.push({kNoRule, occurrence, kNone});
      return;
    }
    // The rule's entry stands for its pair: equal pairs find the same entry.
    const auto [found, added] = group_of_rule_.try_emplace(&*rule, groups_.size());
    if (added) groups_.push_back({rule->second, kNone});
    Group& group = groups_[found->second];
    occurrences_.push_back({occurrence, group.head});
    group.head = occurrences_.size() - 1;
    heap_.push({group.rank, occurrence, found->second});
  }

  // Merges every occurrence of the group's pair from the left. A merge never
  // makes a new occurrence of the same pair (symbols are never empty), so the
  // group is done afterwards; pairs the merges make wait for the next step.
  void merge_all(size_t group) {
    batch_.clear();
    for (size_t i = groups_[group].head; i != kNone; i = occurrences_[i].next_in_group) {
      batch_.push_back(occurrences_[i].occurrence);
    }
    groups_[group].head = kNone;
    std::sort(batch_.begin(), batch_.end(), [](const Occurrence& a, const Occurrence& b) { return a.left < b.left; });
    for (const Occurrence& occurrence : batch_) {
      // One that overlaps an occurrence merged just before is no longer current.
      if (is_current(occurrence)) merge(occurrence.left);
    }
  }

  void merge(size_t left) {
    Symbol& symbol = symbols_[left];
    Symbol& right = symbols_[symbol.next];
    symbol.end = right.end;
    symbol.next = right.next;
    right.alive = false;
    if (symbol.next != kNone) symbols_[symbol.next].prev = left;
    if (symbol.prev != kNone) record_pair(symbol.prev);
    if (symbol.next != kNone) record_pair(left);
  }

  std::vector<std::string> symbols() const {
    std::vector<std::string> result;
    for (size_t i = symbols_.empty() ? kNone : 0; i != kNone; i = symbols_[i].next) {
      result.emplace_back(text_of(i));
    }
    if (result.empty()) return result;
    std::string& last = result.back();
    while (last.ends_with(END_OF_WORD_IDENTIFIER)) last.resize(last.size() - END_OF_WORD_IDENTIFIER.size());
    return result;
  }

  std::string text_;
  const BpeCodes& bpe_codes_;
  Bigram lookup_;  // reused so that rank lookups seldom allocate
  std::vector<Symbol> symbols_;
  std::vector<Group> groups_;
  std::unordered_map<const void*, size_t> group_of_rule_;
  std::vector<Recorded> occurrences_;
  std::vector<Occurrence> batch_;
  std::priority_queue<BigramWithPos, std::vector<BigramWithPos>, LaterPair> heap_;
};

}  // namespace

std::vector<std::string> merge_symbols(std::string_view segment, const BpeCodes& bpe_codes) {
  return Merger(segment, bpe_codes).run();
}

}  // namespace vela_local::tokenizer
