/*
 * Every choice JavaGenerator makes comes from the one mt19937 seeded in its constructor, so a
 * given seed and size always yield the same text. learn turns any such text into ranked merge
 * rules and a vocabulary, and model() runs it once per process on 300,000 bytes from seed 1 with
 * up to 4000 merges. end_of gives the row and column that a cursor after the last character has.
 */
#pragma once
// Java sources for the benchmarks: generated classes of fields, methods,
// loops, literals, numbers and comments; merge rules and a vocabulary learned
// from them; and the cursor at the end of a text.

#include <algorithm>
#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "tokenizer/bpe.h"
#include "tokenizer/bpe_merge.h"

namespace vela_local::bench {

using tokenizer::BpeCodes;
using tokenizer::BpeTokenizer;
using tokenizer::END_OF_WORD_IDENTIFIER;
using tokenizer::Merger;
using tokenizer::SUBWORD_IDENTIFIER;
using tokenizer::Vocab;

// All entries are lowercase ASCII, which capitalised relies on.
inline const std::vector<std::string> kWords = {
    "get",     "set",     "value",    "count",   "index",    "list",    "map",     "user",    "name",     "buffer",
    "stream",  "request", "response", "handler", "config",   "manager", "factory", "builder", "item",     "result",
    "error",   "message", "service",  "context", "node",     "tree",    "size",    "length",  "data",     "key",
    "file",    "path",    "reader",   "writer",  "parse",    "token",   "cache",   "entry",   "session",  "query",
    "table",   "row",     "column",   "event",   "listener", "state",   "thread",  "lock",    "queue",    "task",
    "socket",  "channel", "input",    "output",  "format",   "string",  "number",  "total",   "offset",   "limit",
    "default", "remote",  "local",    "child",   "parent",   "first",   "last",    "next",    "previous", "current"};

class JavaGenerator {
 public:
  explicit JavaGenerator(unsigned seed) : random_(seed) {}

  // The text only grows by whole classes, so it is at least `bytes` long and may overshoot by up
  // to one class.
  std::string source(size_t bytes) {
    std::string code = "package com.example.generated;\n\nimport java.util.List;\nimport java.util.Map;\n\n";
    while (code.size() < bytes) code += class_text();
    return code;
  }

 private:
  // A uniform index in [0, bound - 1]; every caller passes a positive bound.
  size_t pick(size_t bound) { return std::uniform_int_distribution<size_t>(0, bound - 1)(random_); }
  const std::string& word() { return kWords[pick(kWords.size())]; }

  // Shifts the first character from lowercase to uppercase, so "value" becomes "Value".
  std::string capitalised(std::string text) {
    text[0] = static_cast<char>(text[0] - 'a' + 'A');
    return text;
  }
  // One to three words in camel case, such as "user" + "Name" + "Cache".
  std::string variable() {
    std::string name = word();
    for (size_t n = pick(3); n > 0; --n) name += capitalised(word());
    return name;
  }
  std::string type() {
    static const std::vector<std::string> kTypes = {"int", "long", "String", "boolean", "double", "List<String>"};
    // One draw in three gives a two-word class name such as "TreeNode"; the rest give a built-in
    // type.
    return pick(3) == 0 ? capitalised(word()) + capitalised(word()) : kTypes[pick(kTypes.size())];
  }
  std::string number() {
    // One draw in four gives a decimal such as "12.7"; the rest give an integer from 0 to 4999.
    return pick(4) == 0 ? std::to_string(pick(100)) + "." + std::to_string(pick(100)) : std::to_string(pick(5000));
  }
  std::string expression() {
    switch (pick(6)) {
      case 0: return number();
      case 1: return "\"" + word() + " " + word() + ": \" + " + variable();
      case 2: return variable() + "." + word() + capitalised(word()) + "(" + variable() + ", " + number() + ")";
      case 3: return std::string("'") + word().front() + "'";
      case 4: return variable() + " * " + number() + " + " + variable();
      default: return "new " + capitalised(word()) + capitalised(word()) + "()";
    }
  }
  std::string statement(const std::string& indent) {
    // Cases 0 to 3 each take one draw in eight, and the default takes the other four, so half of
    // the statements are declarations.
    switch (pick(8)) {
      case 0: return indent + "// " + word() + " the " + word() + " before the " + word() + "\n";
      case 1:
        return indent + "if (" + variable() + " > " + number() + ") {\n" + indent + "  return " + expression() + ";\n" +
               indent + "}\n";
      case 2:
        return indent + "for (int i = 0; i < " + variable() + ".size(); i++) {\n" + indent + "  " + variable() +
               ".add(" + expression() + ");\n" + indent + "}\n";
      case 3: return indent + "return " + expression() + ";\n";
      default: return indent + type() + " " + variable() + " = " + expression() + ";\n";
    }
  }
  std::string class_text() {
    std::string text = "/**\n * The " + word() + " of every " + word() + ".\n */\npublic class " + capitalised(word()) +
                       capitalised(word()) + " {\n";
    // Two to six methods, each with two to nine statements.
    for (size_t m = 2 + pick(5); m > 0; --m) {
      text += "\n  /** Returns the " + word() + " " + word() + ". */\n";
      text += "  public " + type() + " " + variable() + "(" + type() + " " + variable() + ") {\n";
      for (size_t s = 2 + pick(8); s > 0; --s) text += statement("    ");
      text += "  }\n";
    }
    return text + "}\n\n";
  }

  std::mt19937 random_;
};

// Learns merge rules from the words of `code` the plain way: count adjacent
// pairs over all words, merge the most frequent, repeat. The vocabulary holds
// every piece the rules make of the training words.
struct Model {
  BpeCodes bpe_codes;
  Vocab vocab;
};

inline Model learn(const std::string& code, size_t merges) {
  const BpeTokenizer pre_tokenizer({}, {});
  std::map<std::string, size_t> frequencies;
  size_t start = 0;
  while (start < code.size()) {
    const size_t end = std::min(code.find('\n', start), code.size());
    for (const std::string& word : pre_tokenizer.preprocess(std::string_view(code).substr(start, end - start))) {
      ++frequencies[word];
    }
    start = end + 1;
  }
  std::vector<std::pair<std::vector<std::string>, size_t>> words;
  for (const auto& [word, frequency] : frequencies) {
    std::vector<std::string> symbols;
    for (size_t i = 0; i < word.size();) {
      // A lead byte of 0xC0 or above starts a two-byte symbol; every other byte is a symbol of its
      // own.
      const size_t length = static_cast<unsigned char>(word[i]) >= 0xC0 ? 2 : 1;
      symbols.push_back(word.substr(i, length));
      i += length;
    }
    // Marking the last symbol keeps a pair that ends a word apart from the same pair inside one.
    symbols.back() += END_OF_WORD_IDENTIFIER;
    words.emplace_back(std::move(symbols), frequency);
  }
  Model model;
  for (size_t rank = 0; rank < merges; ++rank) {
    std::map<std::pair<std::string, std::string>, size_t> pairs;
    for (const auto& [symbols, frequency] : words) {
      for (size_t i = 0; i + 1 < symbols.size(); ++i) pairs[{symbols[i], symbols[i + 1]}] += frequency;
    }
    // Stops early once every word is a single symbol.
    if (pairs.empty()) break;
    // max_element keeps the first of equal counts, and the map is ordered by pair, so a tie goes
    // to the lexicographically smallest pair.
    const auto best =
        std::max_element(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
    const auto [first, second] = best->first;
    // The rank is the order of learning, with 0 for the first rule.
    model.bpe_codes[{first, second}] = static_cast<int32_t>(rank);
    for (auto& [symbols, frequency] : words) {
      std::vector<std::string> merged;
      for (size_t i = 0; i < symbols.size(); ++i) {
        // Pairs are merged left to right without overlap, so the symbols a a a under the rule (a,
        // a) become aa a.
        if (i + 1 < symbols.size() && symbols[i] == first && symbols[i + 1] == second) {
          merged.push_back(first + second);
          ++i;
        } else {
          merged.push_back(symbols[i]);
        }
      }
      symbols = std::move(merged);
    }
  }
  // The vocabulary comes from what Merger makes of each word, not from the training symbols; every
  // piece but the last carries SUBWORD_IDENTIFIER.
  Merger merger(model.bpe_codes);
  for (const auto& [word, frequency] : frequencies) {
    const std::vector<std::string> pieces = merger.merge(word);
    for (size_t i = 0; i < pieces.size(); ++i) {
      model.vocab.insert(i + 1 < pieces.size() ? pieces[i] + std::string(SUBWORD_IDENTIFIER) : pieces[i]);
    }
  }
  for (const char* special : {"[EOL]", "[STR1]", "[STR2]", "[STR3]", "[DIGIT]"}) model.vocab.insert(special);
  return model;
}

inline const Model& model() {
  // Built on the first call and shared by every later one.
  static const Model learned = learn(JavaGenerator(1).source(300'000), 4000);
  return learned;
}

// The cursor at the end of the code.
inline std::pair<uint64_t, uint64_t> end_of(const std::string& code) {
  // "ab\ncd" gives row 1 and column 2; text without a newline gives row 0 and its whole length as
  // the column.
  const uint64_t row = static_cast<uint64_t>(std::count(code.begin(), code.end(), '\n'));
  const size_t last_feed = code.rfind('\n');
  return {row, last_feed == std::string::npos ? code.size() : code.size() - last_feed - 1};
}

}  // namespace vela_local::bench
