// The partly typed word before the cursor and the vocabulary masks that make
// the first decoding steps continue it.

#include <algorithm>
#include <cctype>

#include "server/local_service.h"
#include "server/post_process.h"

namespace vela_local::server {

using support::Error;

namespace {

constexpr std::string_view kWhitespaceMarker = "\xC4\xA0";  // "Ġ"

// Changes the case of the first character after an optional leading "Ġ" when
// that character is a single byte; ASCII letters are the only bytes that change.
std::string with_first_letter(std::string text, bool upper) {
  const size_t m = text.size() >= 2 && text.starts_with(kWhitespaceMarker) ? 3 : 1;
  if (text.size() < m) return text;
  if (text.size() > m && (static_cast<unsigned char>(text[m]) & 0xC0) == 0x80) return text;
  for (size_t i = 0; i < m; ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x80) text[i] = static_cast<char>(upper ? std::toupper(byte) : std::tolower(byte));
  }
  return text;
}

std::string ascii_lowercase(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// The piece without every trailing "@@".
std::string_view base_text(std::string_view piece) {
  while (piece.ends_with("@@")) piece.remove_suffix(2);
  return piece;
}

// The case variants of one piece, upper-cased first; one when both are equal.
std::vector<std::string> case_variants(std::string_view piece) {
  const std::string base(base_text(piece));
  std::string upper = with_first_letter(base, true);
  std::string lower = with_first_letter(base, false);
  std::vector<std::string> variants;
  variants.push_back(std::move(upper));
  if (lower != variants.front()) variants.push_back(std::move(lower));
  return variants;
}

// Whether the pieces' upper-cased variants, joined, are exactly "Ġ"; stops
// reading pieces once the joined text can no longer be.
bool first_combination_is_word_start(std::span<const std::string> pieces) {
  std::string combination;
  for (const std::string& piece : pieces) {
    combination += with_first_letter(std::string(base_text(piece)), true);
    if (!kWhitespaceMarker.starts_with(combination)) return false;
  }
  return combination == kWhitespaceMarker;
}

}  // namespace

Mask LocalServiceBase::build_mask(std::span<const std::pair<std::string, int32_t>> entries) const {
  const size_t size = token_to_id_.size();
  if (entries.empty()) return Mask(size, 1.0f);
  Mask mask(size, 0.0f);
  for (const auto& [token, id] : entries) {
    if (id >= 0 && static_cast<size_t>(id) < size) mask[static_cast<size_t>(id)] = 1.0f;
  }
  return mask;
}

int32_t LocalServiceBase::get_token_id(std::string_view token) const {
  auto found = token_to_id_.find(std::string(token));
  if (found != token_to_id_.end()) return found->second;
  found = token_to_id_.find("<UNKNOW>");
  if (found == token_to_id_.end()) {
    throw Error("the vocabulary has no \"<UNKNOW>\" token to stand for the unknown token \"" + std::string(token) +
                "\"");
  }
  return found->second;
}

std::pair<std::vector<std::string>, std::vector<Mask>> LocalServiceBase::split_typed_word(
    std::vector<std::string> tokens, std::string_view prev_token) const {
  const bool typing = !prev_token.empty() || (!tokens.empty() && tokens.back() == kWhitespaceMarker);
  if (!typing) return {std::move(tokens), {}};
  if (tokens.empty()) return {};
  size_t start = tokens.size() - 1;
  while (start > 0 && is_unfinished_piece(tokens[start - 1])) --start;
  std::vector<Mask> masks = create_mask(std::span<const std::string>(tokens).subspan(start));
  tokens.resize(start);
  return {std::move(tokens), std::move(masks)};
}

// Enumerating every combination of case variants doubles with each piece; a
// combination that no token begins with cannot be extended into one that
// does, so the walk stops there. The set of marked ids is the same as when
// every combination is searched. A live combination begins some token, so
// the walk seldom reaches past the longest token's length in pieces: the
// variants are made only for the pieces it reaches, never for a whole long word.
size_t LocalServiceBase::mark_combinations(std::span<const std::string> pieces, Mask& mask) const {
  std::vector<std::vector<std::string>> variants;
  size_t matched = 0;
  std::string prefix;
  auto walk = [&](auto& self, size_t depth) -> void {
    if (!trie_.has_prefix(prefix)) return;
    if (depth == pieces.size()) {
      for (const auto& [token, id] : trie_.prefix_search(prefix)) {
        ++matched;
        if (id >= 0 && static_cast<size_t>(id) < mask.size()) mask[static_cast<size_t>(id)] = 1.0f;
      }
      return;
    }
    if (depth == variants.size()) variants.push_back(case_variants(pieces[depth]));
    const size_t length = prefix.size();
    for (const std::string& variant : variants[depth]) {
      prefix += variant;
      self(self, depth + 1);
      prefix.resize(length);
    }
  };
  walk(walk, 0);
  return matched;
}

std::vector<Mask> LocalServiceBase::create_mask(std::span<const std::string> pieces) const {
  std::vector<Mask> masks;
  for (size_t i = 0; i < pieces.size() && masks.size() < MAX_TYPED_WORD_MASKS; ++i) {
    const auto rest = pieces.subspan(i);
    if (first_combination_is_word_start(rest)) {
      masks.push_back(word_start_mask_);
      return masks;
    }
    Mask mask(token_to_id_.size(), 0.0f);
    if (mark_combinations(rest, mask) > 0) {
      masks.push_back(std::move(mask));
      return masks;
    }
    // No token continues the rest of the word: this step must produce the
    // piece itself, in one of four letter cases.
    const std::string& piece = pieces[i];
    if (piece == kWhitespaceMarker) {
      masks.push_back(word_start_mask_);
      continue;
    }
    const std::string lower = ascii_lowercase(piece);
    const std::string variants[] = {piece, with_first_letter(piece, true), lower, with_first_letter(lower, true)};
    std::vector<std::pair<std::string, int32_t>> entries;
    for (const std::string& variant : variants) entries.emplace_back(variant, get_token_id(variant));
    masks.push_back(build_mask(entries));
  }
  return masks;
}

}  // namespace vela_local::server
