/*
 * Turns text into quoted, escaped JSON strings and floats into JSON numbers. A number first goes
 * through `shortest_digits_of`, which splits the shortest round-trip scientific form into digits
 * and a decimal-point position. `write_number` then handles non-finite values, the sign and zero
 * itself, and `write_shortest` picks plain or exponent layout from per-type bounds.
 */
#include "server/json_writer.h"

#include <charconv>
#include <cmath>

namespace vela_local::server {
namespace {

template <typename Float>
ShortestDigits shortest_digits_of(Float magnitude) {
  char buffer[64];  // holds any float or double in scientific form, so the conversion cannot fail
  const auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, magnitude, std::chars_format::scientific);
  (void)error;
  const std::string_view text(buffer, end - buffer);  // "d.ddde+XX" or "de-XX"
  const size_t e = text.find('e');
  std::string digits(1, text[0]);
  if (e > 1) digits.append(text.substr(2, e - 2));
  std::string_view exponent_text = text.substr(e + 1);
  if (exponent_text.front() == '+') exponent_text.remove_prefix(1);
  int exponent = 0;
  std::from_chars(exponent_text.data(), exponent_text.data() + exponent_text.size(), exponent);
  // For 12.25 the text is "1.225e+01": digits "1225", exponent 1, point 2, since 0.1225 times 10
  // squared is 12.25.
  return {std::move(digits), exponent + 1};
}

// Written without an exponent when `point` lies in (min_point, max_point]; a whole number then keeps a ".0"
// so that it still reads as a float.
void write_shortest(std::string& out, const ShortestDigits& number, int min_point, int max_point) {
  const auto& [digits, point] = number;
  const int length = static_cast<int>(digits.size());
  // 1.0 has digits "1" and point 1, so it writes "1.0". A float 1e13 has point 14, past 13, so it
  // falls to the exponent form "1e13".
  if (point >= length && point <= max_point) {
    out += digits;
    out.append(point - length, '0');
    out += ".0";
  } else if (point > 0 && point <= max_point) {
    out.append(digits, 0, point);
    out += '.';
    out.append(digits, point);
  } else if (point > min_point && point <= 0) {
    out += "0.";
    out.append(-point, '0');
    out += digits;
  } else {
    out += digits[0];
    if (length > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += 'e';
    out += std::to_string(point - 1);
  }
}

template <typename Float>
void write_number(std::string& out, Float value, int min_point, int max_point) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  // The sign comes before the zero test, so -0.0 writes "-0.0".
  if (std::signbit(value)) out += '-';
  if (value == 0) {
    out += "0.0";
    return;
  }
  write_shortest(out, shortest_digits(std::fabs(value)), min_point, max_point);
}

}  // namespace

ShortestDigits shortest_digits(float magnitude) { return shortest_digits_of(magnitude); }

ShortestDigits shortest_digits(double magnitude) { return shortest_digits_of(magnitude); }

void write_json_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (const char ch : text) {
    const auto byte = static_cast<unsigned char>(ch);
    switch (byte) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (byte < 0x20) {
          out += "\\u00";
          out += kHex[byte >> 4];
          out += kHex[byte & 0xF];
        } else {
          out += ch;
        }
    }
  }
  out += '"';
}

// A point in (-6, 13] means a value in [1e-6, 1e13).
void write_json_float(std::string& out, float value) { write_number(out, value, -6, 13); }

void write_json_double(std::string& out, double value) { write_number(out, value, -5, 16); }

}  // namespace vela_local::server
