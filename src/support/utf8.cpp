#include "support/utf8.h"

#include <cstdint>

namespace vela_local::support {

std::optional<Utf8Fault> find_utf8_fault(std::string_view text) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const size_t size = text.size();
  size_t i = 0;
  while (i < size) {
    const uint8_t lead = bytes[i];
    if (lead < 0x80) {
      ++i;
      continue;
    }
    size_t width;
    uint8_t low = 0x80, high = 0xBF;  // allowed range of the second byte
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

}  // namespace vela_local::support
