#include "server/beam_search/decoder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "server/beam_search/fixture_model.h"
#include "support/error.h"

namespace vela_local::server::beam_search {
namespace {

const std::vector<std::string> kTokens = {"<SOS>", "a", "b", "c", "x", "y", "z", ";", "{", "[EOL]"};

// From "a" the root gets three candidates, then ";" finishes and leaves two
// slots for the three queued ones: the two worst, z then y, form the batch.
TEST(BeamSearchDecoderTest, ResultHoldsFinishedInArrivalOrderThenLastBatchWorstFirst) {
  FixtureModel model(kTokens, R"({"next": {"a": {"x": 0.5, "y": 0.3, "z": 0.2, ";": 0.15},
                                           "z": {";": 0.5}, "y": {"{": 0.5}}})");
  BeamSearchDecoder decoder;

  const auto one_step = model.search(decoder, {0, 1}, {3, 1, 0.1f});
  EXPECT_EQ(texts_of(one_step), (std::vector<std::string>{";", "z", "y"}));
  ASSERT_EQ(one_step.size(), 3u);
  EXPECT_EQ(one_step[0].score, std::log(0.15f));
  EXPECT_EQ(one_step[1].score, std::log(0.2f));
  EXPECT_EQ(one_step[2].score, std::log(0.3f));

  const auto two_steps = model.search(decoder, {0, 1}, {3, 2, 0.1f});
  EXPECT_EQ(texts_of(two_steps), (std::vector<std::string>{";", "z ;", "y {"}));
  EXPECT_EQ(two_steps[1].score, std::log(0.2f) + std::log(0.5f));
}

TEST(BeamSearchDecoderTest, StepLimitOfZeroReturnsTheRootWithoutRunningTheModel) {
  FixtureModel model(kTokens, R"({"next": {"a": {"x": 0.5}}})");
  BeamSearchDecoder decoder;
  const auto items = model.search(decoder, {0, 1}, {3, 0, 0.1f});
  ASSERT_EQ(items.size(), 1u);
  EXPECT_TRUE(items[0].tokens.empty());
  EXPECT_EQ(items[0].score, 0.0f);
  EXPECT_EQ(model.session().run_time().count(), 0);
}

// The model generates the length of the past it was given: the first run gets
// none, each later one the whole history of its row.
TEST(BeamSearchDecoderTest, FirstRunFeedsTheWholeContextOnAnEmptyPast) {
  FixtureModel model(numbered_tokens(16), R"({"type": "past_length"})");
  BeamSearchDecoder decoder;
  const auto items = model.search(decoder, {5, 6, 7});
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(text_of(items[0]), "t0 t3 t4 t5 t6 t7 t8 t9 t10 t11");
  EXPECT_EQ(items[0].score, 0.0f);
}

// The model reads the id fed one position before the last from its own
// key/value history, so each row's output depends on the history gathered for
// it. Step 1 leaves the batch xc, yb, xb (parents 1, 0, 1); step 2 then sees
// x, y, x two positions back.
TEST(BeamSearchDecoderTest, EachRowContinuesTheHistoryOfItsParent) {
  FixtureModel model(kTokens, R"({"lag": 2, "next": {"<SOS>": {"x": 0.6, "y": 0.3}, "a": {"b": 0.9, "c": 0.2},
                                                     "x": {";": 0.5}, "y": {"{": 0.5}}})");
  BeamSearchDecoder decoder;
  const auto items = model.search(decoder, {0, 1});
  EXPECT_EQ(texts_of(items), (std::vector<std::string>{"x c ;", "y b {", "x b ;"}));
}

void expect_error(const std::function<void()>& search, const std::string& part) {
  try {
    search();
    ADD_FAILURE() << "no error, expected one with \"" << part << "\"";
  } catch (const support::Error& error) {
    EXPECT_NE(error.plain().find(part), std::string::npos) << error.plain();
  }
}

// The root branches into two rows, so a model that gives fewer rows than
// hypotheses fails at the second run.
TEST(BeamSearchDecoderTest, ModelBreakingTheTensorContractIsAnError) {
  const struct {
    const char* kind;
    const char* message;
  } cases[] = {
      {"four_outputs", "model returned 4 outputs, expected at least 5"},
      {"flat_probabilities", "model output 0 has shape [1, 10]"},
      {"one_probability_row", "model output 0 has shape [1, 1, 10], expected [rows, positions, vocabulary] with 2"},
      {"no_positions", "model output 0 has shape [1, 0, 10]"},
      {"flat_key_values", "model output 1 has shape [2, 1, 6, 128]"},
      {"narrow_heads", "model output 1 has shape [2, 1, 6, 2, 32]"},
      {"one_key_value_row", "model output 1 has shape [2, 1, 6, 3, 64], expected [2, rows, 6, positions, 64] with 2"},
  };
  for (const auto& c : cases) {
    FixtureModel model(kTokens, std::string(R"({"next": {"a": {"x": 0.6, "y": 0.3}, "x": {"b": 0.5}, "y": {"b": 0.5}},
                                                "break": ")") +
                                    c.kind + "\"}");
    BeamSearchDecoder decoder;
    expect_error([&] { model.search(decoder, {0, 1}); }, c.message);
  }
}

// The search's own key/value arrays carry the sizes 2, 6 and 64; outputs of
// other sizes fail only once a row of them is carried into a batch, the last
// batch included.
TEST(BeamSearchDecoderTest, KeyValueSizesMatterOnlyWhenARowIsCarriedOn) {
  FixtureModel model(kTokens, R"({"next": {"a": {";": 0.6, "{": 0.3}, "<SOS>": {"x": 0.6}}, "break": "narrow_heads"})");
  BeamSearchDecoder decoder;
  EXPECT_EQ(texts_of(model.search(decoder, {0, 1})), (std::vector<std::string>{";", "{"}));
  expect_error([&] { model.search(decoder, {1, 0}, {3, 1, 0.1f}); }, "model output 1 has shape [2, 1, 6, 2, 32]");
}

TEST(BeamSearchDecoderTest, VocabularyAxisWithoutTokenStringsIsAnError) {
  FixtureModel model(kTokens, R"({"next": {"a": {"x": 0.6}}})");
  IdToToken partial = model.id_to_token();
  BeamSearchDecoder decoder;
  const auto search = [&] { decoder.run_batched_beam_search({}, model.session(), partial, {0, 1}, {}); };
  partial.erase(4);
  expect_error(search, "model output 0 has a vocabulary axis of 10 ids, the vocabulary has only 9 entries");
  partial.emplace(-1, "extra");
  expect_error(search, "model output 0 has a vocabulary axis of 10 ids, but id 4 has no entry in the vocabulary");
}

TEST(BeamSearchDecoderTest, FailedRunIsAnError) {
  FixtureModel model(kTokens, R"({"next": {"a": {"x": 0.6}}})");
  BeamSearchDecoder decoder;
  EXPECT_THROW(model.search(decoder, {0, 50}), support::Error);  // beyond the model's table
}

}  // namespace
}  // namespace vela_local::server::beam_search
