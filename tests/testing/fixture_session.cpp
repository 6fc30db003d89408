/*
 * Builds an inference session from the model.onnx in a fixture directory, read whole into memory
 * and passed to the session as a byte span.
 */
#include "testing/fixture_session.h"

#include <cstdint>
#include <string>

#include "testing/fixtures.h"

namespace vela_local::testing {

std::unique_ptr<server::onnx::Session> fixture_session(const std::filesystem::path& model_dir) {
  // Created on the first call and shared by every session made here.
  static server::onnx::Environment environment;
  const std::string bytes = read_file(model_dir / "model.onnx");
  return std::make_unique<server::onnx::Session>(
      environment, std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

}  // namespace vela_local::testing
