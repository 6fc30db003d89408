/*
 * Copies chosen slices along axis 1 of a row-major float array into a new Tensor. It first checks
 * that the shape has at least two axes, none negative, whose product equals the data length, and
 * that every requested row exists. Then for each index of axis 0 it appends, for each requested
 * row in order, that row's contiguous run of row_size floats.
 */
#include "support/tensor.h"

#include <algorithm>
#include <functional>
#include <numeric>
#include <string>

#include "support/error.h"

namespace vela_local::support {

Tensor gather_axis1(std::span<const int64_t> shape, std::span<const float> data, std::span<const uint64_t> rows) {
  if (shape.size() < 2) throw Error("cannot take rows of an array with " + std::to_string(shape.size()) + " axes");
  if (std::ranges::any_of(shape, [](int64_t size) { return size < 0; }) ||
      static_cast<int64_t>(data.size()) !=
          std::accumulate(shape.begin(), shape.end(), int64_t{1}, std::multiplies<>())) {
    throw Error("array data does not match its shape");
  }
  const auto source_rows = static_cast<uint64_t>(shape[1]);
  for (uint64_t row : rows) {
    if (row >= source_rows) {
      throw Error("row " + std::to_string(row) + " is out of range for an axis of " + std::to_string(source_rows));
    }
  }
  const auto outer = static_cast<size_t>(shape[0]);
  // The product of the axes after the second: shape {2,3,4} gives 4, so one outer block holds 3 ×
  // 4 = 12 floats.
  const auto row_size =
      static_cast<size_t>(std::accumulate(shape.begin() + 2, shape.end(), int64_t{1}, std::multiplies<>()));

  Tensor result;
  result.shape.assign(shape.begin(), shape.end());
  result.shape[1] = static_cast<int64_t>(rows.size());
  // Appending instead of resizing first spares a pass that would zero the
  // whole array only to overwrite it.
  result.data.reserve(outer * rows.size() * row_size);
  for (size_t o = 0; o < outer; ++o) {
    // Block o starts after o earlier blocks of source_rows × row_size floats; rows {2,0} on shape
    // {2,3,4} give shape {2,2,4}.
    const float* block = data.data() + o * source_rows * row_size;
    for (uint64_t row : rows) {
      result.data.insert(result.data.end(), block + row * row_size, block + (row + 1) * row_size);
    }
  }
  return result;
}

}  // namespace vela_local::support
