#pragma once
// Inference sessions over fixture models, without the model-file loader.

#include <filesystem>
#include <memory>

#include "server/onnx/session.h"

namespace vela_local::testing {

// A session over the model.onnx that tools/make_model.py writes beside
// vela.model in `model_dir`. All sessions share one process-wide environment.
std::unique_ptr<server::onnx::Session> fixture_session(const std::filesystem::path& model_dir);

}  // namespace vela_local::testing
