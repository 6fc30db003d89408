#pragma once
// Compact JSON text for the wire bodies, appended to a caller's string so that a whole body is built in one
// buffer. Member order is the caller's business: each wire type writes its own keys.
//
//   std::string out = "{\"score\":";
//   write_json_float(out, 0.1f);       // 0.1
//   out += ",\"text\":";
//   write_json_string(out, "a\tb");    // "a\tb" with the tab escaped

#include <string>
#include <string_view>
#include <vector>

namespace vela_local::server {

// Quotes and escapes `text`: \" \\ \b \t \n \f \r, other control characters as \u00xx (lower-case hex);
// everything else, "/", U+007F and non-ASCII included, is copied unchanged.
void write_json_string(std::string& out, std::string_view text);

// The shortest digits that read back as the same float32, without an exponent when the value lies in
// [1e-6, 1e13) ("0.000001", "1.0", "12.25"), else as "1e-7" or "1.5e13"; NaN and the infinities as null.
void write_json_float(std::string& out, float value);

// The same layout for a double, without an exponent in [1e-5, 1e16).
void write_json_double(std::string& out, double value);

// The shortest decimal digits that read back as `magnitude` (finite and positive), with the position of the
// decimal point: magnitude = 0.d1d2...dn times ten to the power `point`.
struct ShortestDigits {
  std::string digits;
  int point;
};
ShortestDigits shortest_digits(float magnitude);
ShortestDigits shortest_digits(double magnitude);

// Writes each element with the `write_json(out, element)` found for its type.
template <typename T>
void write_json_array(std::string& out, const std::vector<T>& items) {
  out += '[';
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ',';
    write_json(out, items[i]);
  }
  out += ']';
}

}  // namespace vela_local::server
