/*
 * Checks gather_axis1, which picks entries along the second axis of a flat row-major tensor in the
 * order given, repeats allowed. The source tensor has shape [2, 3, 2, 2], and each value encodes
 * its own indices, so the expected output can be rebuilt directly. The tests also cover an empty
 * selection and inputs that would read out of range.
 */
#include "support/tensor.h"

#include <gtest/gtest.h>

#include <numeric>
#include <vector>

#include "support/error.h"

namespace vela_local::support {
namespace {

// [2, 3, 2, 2]: element (a, r, i, j) holds 1000a + 100r + 10i + j.
Tensor source() {
  Tensor tensor{{2, 3, 2, 2}, {}};
  for (int a = 0; a < 2; ++a)
    for (int r = 0; r < 3; ++r)
      for (int i = 0; i < 2; ++i)
        for (int j = 0; j < 2; ++j) tensor.data.push_back(static_cast<float>(1000 * a + 100 * r + 10 * i + j));
  return tensor;
}

TEST(GatherAxis1Test, PicksRowsInTheGivenOrderWithRepeats) {
  const Tensor from = source();
  const std::vector<uint64_t> rows = {2, 0, 2};
  // Each row index selects its 2x2 block under both leading indices, so only the second axis
  // changes, to the number of rows picked.
  const Tensor picked = gather_axis1(from.shape, from.data, rows);
  EXPECT_EQ(picked.shape, (std::vector<int64_t>{2, 3, 2, 2}));
  std::vector<float> expected;
  for (int a = 0; a < 2; ++a)
    for (uint64_t r : rows)
      for (int rest : {0, 1, 10, 11})
        expected.push_back(static_cast<float>(1000 * a + 100 * static_cast<int>(r) + rest));
  EXPECT_EQ(picked.data, expected);
}

TEST(GatherAxis1Test, NoRowsGiveAnEmptyAxis) {
  const Tensor from = source();
  const Tensor picked = gather_axis1(from.shape, from.data, {});
  EXPECT_EQ(picked.shape, (std::vector<int64_t>{2, 0, 2, 2}));
  EXPECT_TRUE(picked.data.empty());
}

TEST(GatherAxis1Test, RejectsWhatWouldReadOutOfRange) {
  const Tensor from = source();
  // Row 3 is one past the last of the three rows.
  const std::vector<uint64_t> beyond = {3};
  EXPECT_THROW(gather_axis1(from.shape, from.data, beyond), Error);
  // This shape claims 36 elements, but the data holds only 24.
  const std::vector<int64_t> longer = {2, 3, 2, 3};
  EXPECT_THROW(gather_axis1(longer, from.data, std::vector<uint64_t>{0}), Error);
  // A one-axis shape has no axis 1 to gather along.
  const std::vector<int64_t> flat = {24};
  EXPECT_THROW(gather_axis1(flat, from.data, std::vector<uint64_t>{0}), Error);
}

}  // namespace
}  // namespace vela_local::support
