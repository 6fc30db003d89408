#pragma once

#include <cstddef>
#include <functional>
#include <string>

namespace vela_local::tokenizer {

// One byte-pair merge rule: the left symbol and the right symbol it merges with.
struct Bigram {
  std::string first;
  std::string second;
  bool operator==(const Bigram&) const = default;
};

struct BigramHash {
  size_t operator()(const Bigram& bigram) const {
    const size_t h = std::hash<std::string>{}(bigram.first);
    return h ^ (std::hash<std::string>{}(bigram.second) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
  }
};

}  // namespace vela_local::tokenizer
