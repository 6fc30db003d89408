// The partly typed word: where it starts, and the masks that make the first
// decoding steps continue it.

#include <gtest/gtest.h>

#include <random>

#include "server/local_service.h"
#include "support/error.h"

namespace vela_local::server {
namespace {

using Tokens = std::vector<std::string>;
const std::string G = "\xC4\xA0";  // "Ġ"

LocalServiceBase service_with(const Tokens& vocabulary) {
  CompressedModel model;
  for (size_t i = 0; i < vocabulary.size(); ++i) {
    model.id_to_token[static_cast<int32_t>(i)] = vocabulary[i];
    model.token_to_id[vocabulary[i]] = static_cast<int32_t>(i);
  }
  LocalServiceBase service(std::move(model));
  service.compute_word_start_mask();
  return service;
}

// The tokens a mask allows, in id order.
Tokens allowed(const Mask& mask, const Tokens& vocabulary) {
  Tokens tokens;
  for (size_t i = 0; i < mask.size(); ++i) {
    if (mask[i] == 1.0f) tokens.push_back(vocabulary[i]);
  }
  return tokens;
}

const Tokens kVocabulary = {"<UNKNOW>", "<SOS>", "foo", "Foo", "foobar", "fo@@", "o", G + "x", G + "X", G,
                            "bar",      "(",     G + "xy@@"};

TEST(SplitTypedWord, WhenThereIsAWordAndWhereItStarts) {
  const LocalServiceBase service = service_with(kVocabulary);
  struct Case {
    const char* name;
    Tokens tokens;
    std::string prev_token;
    Tokens context;
    size_t masks;
  } cases[] = {
      {"no word", {"a", "b"}, "", {"a", "b"}, 0},
      {"just typed a space", {"a", G}, "", {"a"}, 1},
      // No token begins with "bcd", "cd" or "d" in any case: one fallback mask per piece.
      {"prev_token set", {"a", "b@@", "c@@", "d"}, "anything", {"a"}, 3},
      // "bar" begins with "b".
      {"last token unfinished", {"a", "b@@"}, "x", {"a"}, 1},
      {"single word", {"b@@", "c"}, "x", {}, 2},
      {"no tokens", {}, "x", {}, 0},
  };
  for (const Case& c : cases) {
    const auto [context, masks] = service.split_typed_word(c.tokens, c.prev_token);
    EXPECT_EQ(context, c.context) << c.name;
    EXPECT_EQ(masks.size(), c.masks) << c.name;
  }
  const auto [context, masks] = service.split_typed_word({"a", G}, "");
  ASSERT_EQ(masks.size(), 1u);
  EXPECT_EQ(masks[0], service.word_start_mask());
  EXPECT_EQ(allowed(masks[0], kVocabulary), (Tokens{G + "x", G + "X", G, G + "xy@@"}));
}

TEST(CreateMask, CaseVariantsFallbackAndUnknown) {
  const LocalServiceBase service = service_with(kVocabulary);
  auto masks_of = [&](const Tokens& pieces) {
    std::vector<Tokens> result;
    for (const Mask& mask : service.create_mask(pieces)) result.push_back(allowed(mask, kVocabulary));
    return result;
  };
  // "fo" begins foo, Foo, foobar and fo@@ in one of its cases.
  EXPECT_EQ(masks_of({"fo"}), (std::vector<Tokens>{{"foo", "Foo", "foobar", "fo@@"}}));
  // "Ġx" in both cases.
  EXPECT_EQ(masks_of({G + "x"}), (std::vector<Tokens>{{G + "x", G + "X", G + "xy@@"}}));
  // "fo@@ obar": the whole word begins foobar.
  EXPECT_EQ(masks_of({"fo@@", "obar"}), (std::vector<Tokens>{{"foobar"}}));
  // "fo@@ q": nothing begins "foq", so the first step must give "fo@@" (or
  // "<UNKNOW>" for its missing case forms), then "q" has no match either.
  EXPECT_EQ(masks_of({"fo@@", "q"}), (std::vector<Tokens>{{"<UNKNOW>", "fo@@"}, {"<UNKNOW>"}}));
  // A lone "Ġ" piece that nothing continues falls back to the word-start mask.
  EXPECT_EQ(masks_of({G, "q"}).front(), allowed(service.word_start_mask(), kVocabulary));
}

TEST(Masks, BuildMaskAndTokenIds) {
  const LocalServiceBase service = service_with(kVocabulary);
  EXPECT_EQ(service.build_mask({}), Mask(kVocabulary.size(), 1.0f));
  const std::pair<std::string, int32_t> entries[] = {{"x", 2}, {"y", -1}, {"z", 99}};  // ids out of range are ignored
  EXPECT_EQ(allowed(service.build_mask(entries), kVocabulary), (Tokens{"foo"}));
  EXPECT_EQ(service.get_token_id("bar"), 10);
  EXPECT_EQ(service.get_token_id("missing"), 0);
}

TEST(Masks, VocabularyWithoutUnknownOrWordStarts) {
  const LocalServiceBase service = service_with({"a", "b"});
  EXPECT_TRUE(service.word_start_mask().empty());
  EXPECT_THROW(service.get_token_id("zzz"), support::Error);
  EXPECT_THROW(service.create_mask(Tokens{"q"}), support::Error);
  EXPECT_EQ(service.create_mask(Tokens{"A"}).size(), 1u);
}

TEST(Masks, LongWordIsAnswered) {
  Tokens vocabulary = {"<UNKNOW>", "ab", "Ab", "abab", "ababab"};
  const LocalServiceBase service = service_with(vocabulary);
  Tokens pieces(39, "ab@@");
  pieces.push_back("ab");
  const auto masks = service.create_mask(pieces);
  // Only the last three pieces begin a token ("ababab"); each earlier piece
  // falls back to itself.
  ASSERT_EQ(masks.size(), 38u);
  EXPECT_EQ(allowed(masks.back(), vocabulary), (Tokens{"ababab"}));
}

TEST(Masks, VeryLongWordGetsMasksOnlyForTheStepsTheDecoderCanTake) {
  const Tokens vocabulary = {"<UNKNOW>", "ab", "ab@@"};
  const LocalServiceBase service = service_with(vocabulary);
  Tokens pieces(5000, "ab@@");
  pieces.push_back("ab");
  const auto masks = service.create_mask(pieces);
  // Every piece but the last two falls back to itself; a dense mask for each
  // would take the vocabulary's size times the word's length.
  ASSERT_EQ(masks.size(), MAX_TYPED_WORD_MASKS);
  for (const Mask& mask : masks) EXPECT_EQ(allowed(mask, vocabulary), (Tokens{"<UNKNOW>", "ab@@"}));
}

// ---- A direct transcription of the mask rules, every combination searched ----

std::string first_letter(std::string text, bool upper) {
  const size_t m = text.size() >= 2 && text.starts_with(G) ? 3 : 1;
  if (text.size() < m) return text;
  if (text.size() > m && (static_cast<unsigned char>(text[m]) & 0xC0) == 0x80) return text;
  for (size_t i = 0; i < m; ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) text[i] = static_cast<char>(upper ? std::toupper(c) : std::tolower(c));
  }
  return text;
}

std::vector<Mask> reference_create_mask(const LocalServiceBase& service, const Tokens& vocabulary,
                                        const Tokens& pieces) {
  auto prefix_search = [&](const std::string& prefix) {
    std::vector<std::pair<std::string, int32_t>> found;
    for (size_t i = 0; i < vocabulary.size(); ++i) {
      if (vocabulary[i].starts_with(prefix)) found.emplace_back(vocabulary[i], static_cast<int32_t>(i));
    }
    return found;
  };
  std::vector<Mask> masks;
  for (size_t i = 0; i < pieces.size(); ++i) {
    Tokens combinations = {""};
    for (size_t j = i; j < pieces.size(); ++j) {
      std::string base = pieces[j];
      while (base.ends_with("@@")) base.resize(base.size() - 2);
      Tokens next;
      for (const std::string& c : combinations) {
        next.push_back(c + first_letter(base, true));
        next.push_back(c + first_letter(base, false));
      }
      combinations = std::move(next);
    }
    if (combinations[0] == G) {
      masks.push_back(service.word_start_mask());
      return masks;
    }
    std::vector<std::pair<std::string, int32_t>> entries;
    for (const std::string& c : combinations) {
      for (auto& entry : prefix_search(c)) entries.push_back(std::move(entry));
    }
    if (!entries.empty()) {
      masks.push_back(service.build_mask(entries));
      return masks;
    }
    const std::string& p = pieces[i];
    if (p == G) {
      masks.push_back(service.word_start_mask());
      continue;
    }
    std::string lower = p;
    for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    const Tokens variants = {p, first_letter(p, true), lower, first_letter(lower, true)};
    std::vector<std::pair<std::string, int32_t>> fallback;
    for (const std::string& v : variants) fallback.emplace_back(v, service.get_token_id(v));
    masks.push_back(service.build_mask(fallback));
  }
  return masks;
}

TEST(Masks, PrunedSearchMatchesEveryCombinationSearched) {
  std::mt19937 random(1234);
  const Tokens atoms = {"a", "A", "b", "B", "ab", "Ba", G, G + "a", G + "B", "\xC3\xA9", "@", "(", ""};
  auto random_text = [&](size_t max_atoms) {
    std::string text;
    const size_t count = 1 + random() % max_atoms;
    for (size_t i = 0; i < count; ++i) text += atoms[random() % atoms.size()];
    return text;
  };
  for (int round = 0; round < 300; ++round) {
    Tokens vocabulary = {"<UNKNOW>"};
    const size_t size = 1 + random() % 30;
    for (size_t i = 0; i < size; ++i) {
      std::string token = random_text(4);
      if (random() % 3 == 0) token += "@@";
      if (std::find(vocabulary.begin(), vocabulary.end(), token) == vocabulary.end()) vocabulary.push_back(token);
    }
    const LocalServiceBase service = service_with(vocabulary);
    Tokens pieces;
    const size_t count = 1 + random() % 7;
    for (size_t i = 0; i < count; ++i) {
      // Most pieces are taken from the vocabulary so that words often match.
      std::string piece = random() % 2 ? vocabulary[random() % vocabulary.size()] : random_text(2);
      if (i + 1 < count && !piece.ends_with("@@")) piece += "@@";
      pieces.push_back(piece);
    }
    EXPECT_EQ(service.create_mask(pieces), reference_create_mask(service, vocabulary, pieces))
        << ::testing::PrintToString(pieces) << " over " << ::testing::PrintToString(vocabulary);
  }
}

}  // namespace
}  // namespace vela_local::server
