// The small building blocks: error texts, durations, the LRU map, UTF-8 checks.

#include <gtest/gtest.h>

#include "support/elapsed.h"
#include "support/error.h"
#include "support/lru_cache.h"
#include "support/utf8.h"

namespace vela_local::support {
namespace {

// With one cause, the plain text is the outer message alone, and the detailed text adds the cause,
// indented, under "Caused by:".
TEST(Error, PlainAndDetailedTexts) {
  const Error single("reading model file /m/vela.model", Error("No such file or directory"));
  EXPECT_EQ(single.plain(), "reading model file /m/vela.model");
  EXPECT_EQ(single.detailed(), "reading model file /m/vela.model\n\nCaused by:\n    No such file or directory");
  // With more than one cause, each cause is numbered from 0 beneath the outer message.
  const Error chain("outer", Error("middle", Error("inner")));
  EXPECT_EQ(chain.detailed(), "outer\n\nCaused by:\n    0: middle\n    1: inner");
  // With no cause, the detailed text is just the message.
  EXPECT_EQ(Error("Invalid").detailed(), "Invalid");
}

TEST(Duration, LargestUnitWithExactFraction) {
  using std::chrono::nanoseconds;
  // Each value is shown in the largest unit in which it is at least 1, with its exact fraction and
  // no trailing zeros. For example, 12345678 ns gives 12.345678ms, 999 ns stays 999ns, and
  // 60000000001 ns gives 60.000000001s.
  const std::pair<int64_t, const char*> cases[] = {
      {1500000000, "1.5s"},        {12345678, "12.345678ms"}, {850000, "850\u00b5s"}, {0, "0ns"},
      {999, "999ns"},              {1000, "1\u00b5s"},        {1001, "1.001\u00b5s"}, {1000000, "1ms"},
      {60000000001, "60.000000001s"}, {12500000, "12.5ms"},
  };
  for (const auto& [nanos, text] : cases) EXPECT_EQ(format_duration(nanoseconds(nanos)), text) << nanos;
}

TEST(Duration, ElapsedResultForm) {
  const auto start = std::chrono::system_clock::time_point(std::chrono::seconds(100));
  EXPECT_EQ(format_elapsed_result(start, start + std::chrono::microseconds(12500)), "Ok(12.5ms)");
  // An end before the start is reported as an error that carries the gap, here 3µs.
  EXPECT_EQ(format_elapsed_result(start, start - std::chrono::microseconds(3)), "Err(SystemTimeError(3\u00b5s))");
}

TEST(LruCache, EvictsLeastRecentlyUsedAndWalksMostRecentFirst) {
  LruCache<std::string, int> cache(2);
  cache.put("a", 1);
  cache.put("b", 2);
  ASSERT_NE(cache.get("a"), nullptr);  // "a" becomes the most recent
  cache.put("c", 3);                   // evicts "b"
  EXPECT_EQ(cache.get("b"), nullptr);
  std::vector<std::string> order;
  // The walk runs from most to least recent, so "c" comes before "a".
  cache.for_each([&](const std::string& key, const int&) {
    order.push_back(key);
    return true;
  });
  EXPECT_EQ(order, (std::vector<std::string>{"c", "a"}));
}

TEST(LruCache, PutReplacesAndPopRemoves) {
  LruCache<std::string, int> cache(2);
  cache.put("a", 1);
  cache.put("b", 2);
  EXPECT_EQ(cache.put("a", 10), std::optional<int>(1));  // replaced, and now the most recent
  cache.put("c", 3);                                     // evicts "b"
  // Popping an evicted key yields nothing. Popping "a" returns its replaced value 10 and removes
  // it, leaving only "c".
  EXPECT_EQ(cache.pop("b"), std::nullopt);
  EXPECT_EQ(cache.pop("a"), std::optional<int>(10));
  EXPECT_EQ(cache.size(), 1u);
  // Walking changes no recency.
  cache.put("d", 4);
  cache.for_each([](const std::string&, const int&) { return true; });
  // The walk before this put touched "c" and "d" without refreshing either, so "c" is still the
  // least recent.
  cache.put("e", 5);  // evicts "c", the least recent
  EXPECT_EQ(cache.get("c"), nullptr);
  EXPECT_NE(cache.get("d"), nullptr);
}

TEST(Utf8, FindsTheFirstFaultLikeAStrictDecoder) {
  struct Case {
    std::string text;
    std::optional<Utf8Fault> fault;
  };
  // valid_up_to counts the good bytes before the fault. error_len is the length of the bad
  // sequence, or nullopt when the text ends inside a character. In "a\xE2\x82A", the two bytes
  // that began a character before "A" make the length 2.
  const Case cases[] = {
      {"", std::nullopt},
      {"abc \xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", std::nullopt},
      {"\xFF", Utf8Fault{0, 1}},
      {"ab\xC3", Utf8Fault{2, std::nullopt}},         // ends inside a character
      {"ab\xE2\x82", Utf8Fault{2, std::nullopt}},
      {"a\xE2\x82" "A", Utf8Fault{1, 2}},             // bad third byte
      {"\xC0\x80", Utf8Fault{0, 1}},                  // overlong
      {"\xE0\x80\x80", Utf8Fault{0, 1}},              // overlong
      {"\xED\xA0\x80", Utf8Fault{0, 1}},              // surrogate
      {"\xF4\x90\x80\x80", Utf8Fault{0, 1}},          // above U+10FFFF
      {"\x80", Utf8Fault{0, 1}},                      // lone continuation byte
  };
  for (const Case& c : cases) {
    const auto fault = find_utf8_fault(c.text);
    ASSERT_EQ(fault.has_value(), c.fault.has_value()) << c.text;
    if (fault) {
      EXPECT_EQ(fault->valid_up_to, c.fault->valid_up_to) << c.text;
      EXPECT_EQ(fault->error_len, c.fault->error_len) << c.text;
    }
  }
}

}  // namespace
}  // namespace vela_local::support
