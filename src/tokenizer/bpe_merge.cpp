#include "tokenizer/bpe_merge.h"

#include <algorithm>
#include <limits>
#include <utility>

namespace vela_local::tokenizer {
namespace {

constexpr int32_t kNoRule = std::numeric_limits<int32_t>::max();
constexpr size_t kNone = std::numeric_limits<size_t>::max();
// The number of a symbol that no rule names.
constexpr uint32_t kUnnamed = std::numeric_limits<uint32_t>::max();
// Working lists longer than this are let go after their segment, so that one
// long word does not hold its memory for the life of the tokenizer.
constexpr size_t kKeptSymbols = 4096;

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

constexpr uint64_t pair_key(uint32_t left, uint32_t right) { return uint64_t{left} << 32 | right; }
// Marks a free slot of the rule table: no rule has a symbol that no rule names.
constexpr uint64_t kFreeSlot = pair_key(kUnnamed, kUnnamed);

}  // namespace

// Orders the heap so that its top is the pair of the lowest rank, the leftmost among equals.
struct Merger::LaterPair {
  bool operator()(const BigramWithPos& a, const BigramWithPos& b) const {
    return std::pair(a.rank, a.occurrence.left) > std::pair(b.rank, b.occurrence.left);
  }
};

Merger::Merger(const BpeCodes& bpe_codes) {
  for (const auto& [rule, rank] : bpe_codes) {
    ids_.try_emplace(rule.first, static_cast<uint32_t>(ids_.size()));
    ids_.try_emplace(rule.second, static_cast<uint32_t>(ids_.size()));
  }
  size_t slots = 1;
  while (slots < 2 * bpe_codes.size()) slots *= 2;
  rules_.assign(slots, Rule{kFreeSlot, 0, kUnnamed, kNone});
  for (const auto& [rule, rank] : bpe_codes) {
    const uint64_t pair = pair_key(id_of(rule.first), id_of(rule.second));
    rules_[slot_of(pair)] = Rule{pair, rank, id_of(rule.first + rule.second), kNone};
  }
}

uint32_t Merger::id_of(std::string_view symbol) const {
  const auto found = ids_.find(symbol);
  return found == ids_.end() ? kUnnamed : found->second;
}

// The slot that holds `pair`, or the free one where it would go.
size_t Merger::slot_of(uint64_t pair) const {
  const size_t mask = rules_.size() - 1;
  size_t slot = static_cast<size_t>((pair * 0x9E3779B97F4A7C15ULL) >> 32) & mask;
  while (rules_[slot].pair != pair && rules_[slot].pair != kFreeSlot) slot = (slot + 1) & mask;
  return slot;
}

Merger::Rule* Merger::rule_of(uint32_t left, uint32_t right) {
  if (left == kUnnamed || right == kUnnamed) return nullptr;
  Rule& rule = rules_[slot_of(pair_key(left, right))];
  return rule.pair == kFreeSlot ? nullptr : &rule;
}

std::vector<std::string> Merger::merge(std::string_view segment) {
  // However the merge ends, a failure included, the next one starts afresh.
  struct EndSegment {
    Merger& merger;
    ~EndSegment() { merger.end_segment(); }
  } end_segment{*this};

  text_.assign(segment);
  text_ += END_OF_WORD_IDENTIFIER;
  for (size_t begin = 0; begin < segment.size();) {
    const size_t end = character_end(segment, begin);
    const size_t index = symbols_.size();
    symbols_.push_back({begin, end, index == 0 ? kNone : index - 1, index + 1, 0, true});
    begin = end;
  }
  if (!symbols_.empty()) {
    symbols_.back().end = text_.size();
    symbols_.back().next = kNone;
  }
  for (size_t i = 0; i < symbols_.size(); ++i) symbols_[i].id = id_of(text_of(i));

  // Every merge records at most two pairs.
  heap_.reserve(3 * symbols_.size());
  occurrences_.reserve(3 * symbols_.size());
  for (size_t i = 0; i + 1 < symbols_.size(); ++i) record_pair(i);
  while (!heap_.empty()) {
    std::pop_heap(heap_.begin(), heap_.end(), LaterPair());
    const BigramWithPos best = heap_.back();
    heap_.pop_back();
    if (!is_current(best.occurrence)) continue;
    if (best.group == kNone) break;
    merge_all(best.group);
  }
  return symbols();
}

std::string_view Merger::text_of(size_t index) const {
  return std::string_view(text_).substr(symbols_[index].begin, symbols_[index].end - symbols_[index].begin);
}

bool Merger::is_current(const Occurrence& occurrence) const {
  const Symbol& left = symbols_[occurrence.left];
  return left.alive && left.end == occurrence.middle && left.next != kNone && symbols_[left.next].end == occurrence.end;
}

void Merger::record_pair(size_t left) {
  const size_t right = symbols_[left].next;
  const Occurrence occurrence{left, symbols_[left].end, symbols_[right].end};
  Rule* rule = rule_of(symbols_[left].id, symbols_[right].id);
  if (rule == nullptr) {
    push({kNoRule, occurrence, kNone});
    return;
  }
  if (rule->group == kNone) {
    // Listed first, so that end_segment() finds every rule it must reset.
    groups_.push_back({rule, kNone});
    rule->group = groups_.size() - 1;
  }
  Group& group = groups_[rule->group];
  occurrences_.push_back({occurrence, group.head});
  group.head = occurrences_.size() - 1;
  push({rule->rank, occurrence, rule->group});
}

// Merges every occurrence of the group's pair from the left. A merge never
// makes a new occurrence of the same pair (symbols are never empty), so the
// group is done afterwards; pairs the merges make wait for the next step.
void Merger::merge_all(size_t group) {
  batch_.clear();
  for (size_t i = groups_[group].head; i != kNone; i = occurrences_[i].next_in_group) {
    batch_.push_back(occurrences_[i].occurrence);
  }
  groups_[group].head = kNone;
  std::sort(batch_.begin(), batch_.end(), [](const Occurrence& a, const Occurrence& b) { return a.left < b.left; });
  const uint32_t merged = groups_[group].rule->merged;
  for (const Occurrence& occurrence : batch_) {
    // One that overlaps an occurrence merged just before is no longer current.
    if (is_current(occurrence)) join(occurrence.left, merged);
  }
}

void Merger::push(const BigramWithPos& pair) {
  heap_.push_back(pair);
  std::push_heap(heap_.begin(), heap_.end(), LaterPair());
}

void Merger::join(size_t left, uint32_t merged) {
  Symbol& symbol = symbols_[left];
  Symbol& right = symbols_[symbol.next];
  symbol.end = right.end;
  symbol.next = right.next;
  symbol.id = merged;
  right.alive = false;
  if (symbol.next != kNone) symbols_[symbol.next].prev = left;
  if (symbol.prev != kNone) record_pair(symbol.prev);
  if (symbol.next != kNone) record_pair(left);
}

std::vector<std::string> Merger::symbols() const {
  std::vector<std::string> result;
  for (size_t i = symbols_.empty() ? kNone : 0; i != kNone; i = symbols_[i].next) {
    result.emplace_back(text_of(i));
  }
  if (result.empty()) return result;
  std::string& last = result.back();
  while (last.ends_with(END_OF_WORD_IDENTIFIER)) last.resize(last.size() - END_OF_WORD_IDENTIFIER.size());
  return result;
}

void Merger::end_segment() noexcept {
  for (const Group& group : groups_) group.rule->group = kNone;
  text_.clear();
  symbols_.clear();
  heap_.clear();
  groups_.clear();
  occurrences_.clear();
  batch_.clear();
  if (symbols_.capacity() > kKeptSymbols) {
    text_.shrink_to_fit();
    symbols_.shrink_to_fit();
    heap_.shrink_to_fit();
    groups_.shrink_to_fit();
    occurrences_.shrink_to_fit();
    batch_.shrink_to_fit();
  }
}

}  // namespace vela_local::tokenizer
