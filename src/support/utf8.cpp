/*
 * Validates, decodes and trims UTF-8. find_utf8_fault scans for the first ill-formed sequence,
 * skipping runs of ASCII eight bytes at a time, and checks each multi-byte lead against a narrowed
 * range for its second byte. first_code_point decodes one character without checking it, so it and
 * trim_unicode_white_space rely on the text being valid.
 */
#include "support/utf8.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace vela_local::support {

std::optional<Utf8Fault> find_utf8_fault(std::string_view text) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const size_t size = text.size();
  size_t i = 0;
  while (i < size) {
    // Code and JSON are mostly ASCII: eight bytes at a time while no high bit is set.
    uint64_t word;
    while (i + sizeof word <= size &&
           (std::memcpy(&word, bytes + i, sizeof word), (word & 0x8080808080808080ULL) == 0)) {
      i += sizeof word;
    }
    if (i == size) break;
    const uint8_t lead = bytes[i];
    if (lead < 0x80) {
      ++i;
      continue;
    }
    size_t width;
    uint8_t low = 0x80, high = 0xBF;  // allowed range of the second byte
    // Leads 0xC0, 0xC1 and 0xF5..0xFF, and a stray continuation byte 0x80..0xBF, fall to the else
    // branch and are reported as one bad byte.
    if (lead >= 0xC2 && lead <= 0xDF) {
      width = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      width = 3;
      if (lead == 0xE0) low = 0xA0;   // overlong
      if (lead == 0xED) high = 0x9F;  // surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      width = 4;
      if (lead == 0xF0) low = 0x90;   // overlong
      if (lead == 0xF4) high = 0x8F;  // above U+10FFFF
    } else {
      return Utf8Fault{i, 1};
    }
    // Count the bytes that continue the character correctly.
    size_t good = 1;
    // error_len counts the bytes that fit before the misfit: E2 28 gives length 1, E2 82 28 gives
    // length 2.
    while (good < width && i + good < size) {
      const uint8_t byte = bytes[i + good];
      const bool fits = good == 1 ? (byte >= low && byte <= high) : (byte >= 0x80 && byte <= 0xBF);
      if (!fits) return Utf8Fault{i, good};
      ++good;
    }
    if (good < width) return Utf8Fault{i, std::nullopt};
    i += width;
  }
  return std::nullopt;
}

bool is_unicode_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

CodePoint first_code_point(std::string_view text) {
  const auto lead = static_cast<unsigned char>(text[0]);
  // The width comes from the lead byte alone and is capped by the text length, so a cut-off tail
  // is not read past.
  const size_t width = std::min<size_t>(lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4, text.size());
  // A lead keeps its low 7 − width bits: 0x7F >> 2 = 0x1F keeps five bits of a two-byte lead.
  char32_t c = width == 1 ? lead : lead & (0x7F >> width);
  for (size_t k = 1; k < width; ++k) c = (c << 6) | (static_cast<unsigned char>(text[k]) & 0x3F);
  return {c, width};
}

namespace {

bool is_continuation(char byte) { return (static_cast<unsigned char>(byte) & 0xC0) == 0x80; }

}  // namespace

std::string_view trim_unicode_white_space(std::string_view text) {
  while (!text.empty()) {
    const CodePoint first = first_code_point(text);
    if (!is_unicode_white_space(first.value)) break;
    text.remove_prefix(first.width);
  }
  while (!text.empty()) {
    size_t start = text.size() - 1;
    while (start > 0 && is_continuation(text[start])) --start;
    if (!is_unicode_white_space(first_code_point(text.substr(start)).value)) break;
    text.remove_suffix(text.size() - start);
  }
  return text;
}

}  // namespace vela_local::support
