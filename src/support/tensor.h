#pragma once
// An owned n-dimensional array of floats in row-major order, and the one
// reshaping the decoder needs: picking rows along axis 1.

#include <cstdint>
#include <span>
#include <vector>

namespace vela_local::support {

struct Tensor {
  std::vector<int64_t> shape;
  std::vector<float> data;  // as many elements as the shape's product
};

// The array whose row r along axis 1 is row rows[r] of the source (shape,
// data), every other axis kept whole: the same values as joining each chosen
// row, in order, along axis 1, but with one copy per row. Throws Error when the
// source has fewer than two axes or a chosen row is out of range.
Tensor gather_axis1(std::span<const int64_t> shape, std::span<const float> data, std::span<const uint64_t> rows);

}  // namespace vela_local::support
