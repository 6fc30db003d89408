#include "server/json_writer.h"

#include <gtest/gtest.h>

#include <limits>

namespace vela_local::server {
namespace {

// Helper that returns only what write_json_string appended, so each case compares the whole quoted
// output.
std::string string_text(std::string_view text) {
  std::string out;
  write_json_string(out, text);
  return out;
}

std::string float_text(float value) {
  std::string out;
  write_json_float(out, value);
  return out;
}

std::string double_text(double value) {
  std::string out;
  write_json_double(out, value);
  return out;
}

TEST(JsonWriterTest, EscapesExactlyTheJsonTable) {
  const struct {
    std::string_view text;
    std::string_view written;
  } cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"quote \" backslash \\", R"("quote \" backslash \\")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {std::string_view("\0\x01\x0b\x1f", 4), R"("\u0000\u0001\u000b\u001f")"},
      {"/ \x7f", "\"/ \x7f\""},
      {"\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "\"\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\""},
  };
  // The expected text is streamed on failure so the failing case can be told apart.
  for (const auto& c : cases) EXPECT_EQ(string_text(c.text), c.written) << c.written;
}

// For float, 0.000001 and 9999999e6 stay in decimal while 1e-7 and 1e13 switch to exponent form,
// written with no plus sign or leading zeros; float max needs only eight significant digits.
TEST(JsonWriterTest, WritesFloat32InItsShortestForm) {
  const struct {
    float value;
    std::string_view written;
  } cases[] = {
      {0.1f, "0.1"},
      {1.0f, "1.0"},
      {100.0f, "100.0"},
      {-0.5f, "-0.5"},
      {12.25f, "12.25"},
      {0.0f, "0.0"},
      {-0.0f, "-0.0"},
      {0.000001f, "0.000001"},
      {0.0000015f, "0.0000015"},
      {1e-7f, "1e-7"},
      {-1.25e-7f, "-1.25e-7"},
      {1234567e6f, "1234567000000.0"},
      {9999999e6f, "9999999000000.0"},
      {1e13f, "1e13"},
      {1.5e13f, "1.5e13"},
      {std::numeric_limits<float>::max(), "3.4028235e38"},
      {std::numeric_limits<float>::denorm_min(), "1e-45"},
      {-2.3025851f, "-2.3025851"},
      {std::numeric_limits<float>::quiet_NaN(), "null"},
      {std::numeric_limits<float>::infinity(), "null"},
      {-std::numeric_limits<float>::infinity(), "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(float_text(c.value), c.written) << c.written;
}

// Doubles use wider limits: 0.00001 and 1e15 stay decimal while 0.000001 and 1e16 use exponents;
// 2^64 needs seventeen significant digits.
TEST(JsonWriterTest, WritesDoubleWithItsOwnThresholds) {
  const struct {
    double value;
    std::string_view written;
  } cases[] = {
      {1.5, "1.5"},
      {0.1, "0.1"},
      {0.00001, "0.00001"},
      {0.000001, "1e-6"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e16"},
      {1e100, "1e100"},
      {18446744073709551616.0, "1.8446744073709552e19"},
  };
  for (const auto& c : cases) EXPECT_EQ(double_text(c.value), c.written) << c.written;
}

}  // namespace
}  // namespace vela_local::server
