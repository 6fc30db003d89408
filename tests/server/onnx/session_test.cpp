/*
 * Runs a fixture inference session built from a small model description and checks how
 * Session::run maps inputs and outputs. Inputs are TensorViews matched to the model's inputs by
 * position, and outputs come back as Values in the model's declared order. Too few inputs, shapes
 * that disagree with the declaration, failures during the run and bytes that are not a model all
 * surface as support::Error.
 */
#include "server/onnx/session.h"

#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "support/error.h"
#include "testing/fixture_session.h"
#include "testing/fixtures.h"

namespace vela_local::server::onnx {
namespace {

using testing::fixture_session;
using testing::make_model;
using testing::TempDir;

// Inputs: ids [rows, seq], then past_0..3 [2, rows, 6, past, 64]. Outputs:
// probs [rows, 1, 4] (the table row of each row's last id), present_0..3.
class SessionTest : public ::testing::Test {
 protected:
  SessionTest() {
    // In this table, "b" is followed by "c" with 0.75 and "d" with 0.25, so those are the only
    // nonzero probabilities in b's row.
    make_model(dir_.path(), R"({"tokens": ["a", "b", "c", "d"],
                                "model": {"next": {"b": {"c": 0.75, "d": 0.25}}}})");
    session_ = fixture_session(dir_.path());
  }

  TempDir dir_;
  std::unique_ptr<Session> session_;
};

TEST_F(SessionTest, PairsInputsByPositionAndReturnsOutputsInDeclaredOrder) {
  const std::vector<int64_t> ids_shape = {1, 2};
  // Ids are passed as floats: one row holding "a" then "b".
  const std::vector<float> ids = {0.0f, 1.0f};
  // An empty past gives present tensors that hold just the two new positions.
  const std::vector<int64_t> past_shape = {2, 1, 6, 0, 64};
  std::vector<TensorView> inputs = {{ids_shape, ids}};
  for (int layer = 0; layer < 4; ++layer) inputs.push_back({past_shape, {}});

  const std::vector<Value> outputs = session_->run(inputs);
  ASSERT_EQ(outputs.size(), 5u);
  // The last id is 1 ("b"), so probs is b's row over the four tokens.
  EXPECT_EQ(std::vector<int64_t>(outputs[0].shape().begin(), outputs[0].shape().end()),
            (std::vector<int64_t>{1, 1, 4}));
  EXPECT_EQ(std::vector<float>(outputs[0].data().begin(), outputs[0].data().end()),
            (std::vector<float>{0.0f, 0.0f, 0.75f, 0.25f}));
  // Each present grows the past length from 0 to 2.
  for (size_t j = 1; j < 5; ++j) {
    EXPECT_EQ(std::vector<int64_t>(outputs[j].shape().begin(), outputs[j].shape().end()),
              (std::vector<int64_t>{2, 1, 6, 2, 64}));
    EXPECT_EQ(outputs[j].data()[64], 1.0f);  // position 1 holds the second id
  }
  // The run adds a positive time to the session's total.
  EXPECT_GT(session_->run_time().count(), 0);
}

TEST_F(SessionTest, InputsThatDoNotFitTheDeclarationAreErrors) {
  const std::vector<int64_t> ids_shape = {1, 2};
  const std::vector<int64_t> flat_ids_shape = {2};
  const std::vector<float> ids = {0.0f, 1.0f};
  const std::vector<int64_t> past_shape = {2, 1, 6, 0, 64};
  const std::vector<int64_t> five_heads = {2, 1, 5, 0, 64};
  const TensorView good_ids{ids_shape, ids};
  const TensorView past{past_shape, {}};

  // Four inputs where five are declared, rank-1 ids where rank 2 is declared, and 5 heads where 6
  // is fixed.
  const std::vector<TensorView> too_few = {good_ids, past, past, past};
  EXPECT_THROW(session_->run(too_few), support::Error);
  const std::vector<TensorView> wrong_rank = {{flat_ids_shape, ids}, past, past, past, past};
  EXPECT_THROW(session_->run(wrong_rank), support::Error);
  const std::vector<TensorView> wrong_fixed_size = {good_ids, past, past, {five_heads, {}}, past};
  EXPECT_THROW(session_->run(wrong_fixed_size), support::Error);
}

TEST_F(SessionTest, FailureInsideTheRunIsAnError) {
  const std::vector<int64_t> ids_shape = {1, 1};
  const std::vector<float> ids = {9.0f};  // beyond the model's table
  const std::vector<int64_t> past_shape = {2, 1, 6, 0, 64};
  std::vector<TensorView> inputs = {{ids_shape, ids}};
  for (int layer = 0; layer < 4; ++layer) inputs.push_back({past_shape, {}});
  EXPECT_THROW(session_->run(inputs), support::Error);
}

TEST(SessionCreationTest, BytesThatAreNoModelAreAnError) {
  static Environment environment;
  // Three arbitrary bytes cannot be read as a model, so construction throws.
  const std::vector<uint8_t> bytes = {0x00, 0x01, 0x02};
  EXPECT_THROW(Session(environment, bytes), support::Error);
}

}  // namespace
}  // namespace vela_local::server::onnx
