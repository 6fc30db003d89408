#pragma once
// RAII over ONNX Runtime's C API (function table requested at version 8).
// Every OrtStatus is turned into support::Error in one place.
//
//   Environment env;                                   // "vela", warnings into our log
//   Session session(env, model_bytes);                 // optimisation 99, 4 intra-op threads
//   std::vector<Value> out = session.run(inputs);      // all outputs, declared order

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

struct OrtEnv;
struct OrtSession;
struct OrtValue;

namespace vela_local::server::onnx {

// A float tensor owned by the caller, lent to one run. The data must stay alive
// until the run returns.
struct TensorView {
  std::span<const int64_t> shape;
  std::span<const float> data;
};

// An output tensor owned by the runtime, read in place.
class Value {
 public:
  explicit Value(OrtValue* value);
  ~Value();
  Value(Value&& other) noexcept;
  Value& operator=(Value&& other) noexcept;
  Value(const Value&) = delete;
  Value& operator=(const Value&) = delete;

  std::span<const int64_t> shape() const { return shape_; }
  std::span<const float> data() const { return data_; }

 private:
  OrtValue* value_;
  std::vector<int64_t> shape_;
  std::span<const float> data_;
};

class Environment {
 public:
  // Name "vela", logging level warning; the runtime's messages go to our log.
  Environment();
  ~Environment();
  Environment(const Environment&) = delete;
  Environment& operator=(const Environment&) = delete;

  OrtEnv* get() const { return env_; }

 private:
  OrtEnv* env_ = nullptr;
};

class Session {
 public:
  // Graph optimisation level 99 and 4 intra-operation threads; the model is
  // read from `model_bytes`, which may be released once this returns.
  Session(const Environment& environment, std::span<const uint8_t> model_bytes);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Pairs `inputs` with the model's declared inputs by position and returns
  // every declared output in order. Throws Error when the number of inputs,
  // the rank of one or a size the model fixes differs from the declaration,
  // when an output is not a float tensor, or when the run fails.
  std::vector<Value> run(std::span<const TensorView> inputs);

  size_t input_count() const { return input_names_.size(); }
  size_t output_count() const { return output_names_.size(); }

  // Time spent in run() since the session was created, failed runs included;
  // it tells the model's share of a request from the decoder's own work.
  std::chrono::nanoseconds run_time() const { return run_time_; }

 private:
  OrtSession* session_ = nullptr;
  std::vector<std::string> input_names_;
  std::vector<std::vector<int64_t>> input_dims_;  // -1 (or below 0) where the model leaves a size open
  std::vector<std::string> output_names_;
  std::chrono::nanoseconds run_time_{0};
};

}  // namespace vela_local::server::onnx
