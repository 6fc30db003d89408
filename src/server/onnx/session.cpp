/*
 * Wraps ONNX Runtime objects in owning C++ types and runs inference on a model loaded from memory.
 * Every runtime call goes through api(), which fetches the function table once, and check(), which
 * turns a failing status into Error. Session caches the model's input names, declared input shapes
 * and output names when built; run() checks the caller's tensors against them, wraps the caller's
 * buffers as input values without copying, runs the graph, and hands each output to a Value that
 * reads its floats in place.
 */
#include "server/onnx/session.h"

#include <onnxruntime_c_api.h>

#include <memory>

#include "support/error.h"
#include "support/log.h"

namespace vela_local::server::onnx {

using support::Error;

namespace {

constexpr uint32_t kApiVersion = 8;
constexpr int kIntraOpThreads = 4;
constexpr std::string_view kRuntimeLogTarget = "vela_local::server::onnx";

const OrtApi& api() {
  // The table is fetched once; if the runtime returns null, the static stays null and every later
  // call throws again.
  static const OrtApi* table = OrtGetApiBase()->GetApi(kApiVersion);
  if (table == nullptr) throw Error("ONNX Runtime does not provide API version 8");
  return *table;
}

// The one place where the runtime's status becomes our error.
void check(OrtStatus* status) {
  // A null status is the runtime's success.
  if (status == nullptr) return;
  std::string message = api().GetErrorMessage(status);
  api().ReleaseStatus(status);
  throw Error(std::move(message));
}

void forward_runtime_message(void*, OrtLoggingLevel severity, const char* category, const char*,
                             const char* code_location, const char* message) {
  using support::log::Level;
  // Error, fatal and any unlisted severity keep this default.
  Level level = Level::Error;
  switch (severity) {
    case ORT_LOGGING_LEVEL_VERBOSE: level = Level::Trace; break;
    case ORT_LOGGING_LEVEL_INFO: level = Level::Info; break;
    case ORT_LOGGING_LEVEL_WARNING: level = Level::Warn; break;
    default: break;
  }
  support::log::emit(level, kRuntimeLogTarget,
                     std::string(category ? category : "") + " " + (code_location ? code_location : "") + ": " +
                         (message ? message : ""));
}

template <typename T, auto Release>
struct Releaser {
  void operator()(T* p) const {
    // Release is a pointer to an OrtApi member function, so one deleter template calls whichever
    // release function the alias names, skipping null.
    if (p != nullptr) (api().*Release)(p);
  }
};
using SessionOptionsPtr =
    std::unique_ptr<OrtSessionOptions, Releaser<OrtSessionOptions, &OrtApi::ReleaseSessionOptions>>;
using TypeInfoPtr = std::unique_ptr<OrtTypeInfo, Releaser<OrtTypeInfo, &OrtApi::ReleaseTypeInfo>>;
using ShapeInfoPtr = std::unique_ptr<OrtTensorTypeAndShapeInfo,
                                     Releaser<OrtTensorTypeAndShapeInfo, &OrtApi::ReleaseTensorTypeAndShapeInfo>>;
using MemoryInfoPtr = std::unique_ptr<OrtMemoryInfo, Releaser<OrtMemoryInfo, &OrtApi::ReleaseMemoryInfo>>;
using ValuePtr = std::unique_ptr<OrtValue, Releaser<OrtValue, &OrtApi::ReleaseValue>>;

std::vector<int64_t> dimensions(const OrtTensorTypeAndShapeInfo* info) {
  size_t rank = 0;
  check(api().GetDimensionsCount(info, &rank));
  // A scalar has rank 0 and yields an empty vector.
  std::vector<int64_t> dims(rank);
  check(api().GetDimensions(info, dims.data(), rank));
  return dims;
}

// Copies a name the runtime allocated and gives its memory back.
template <typename GetName>
std::string allocated_name(GetName get_name, OrtAllocator* allocator) {
  char* name = nullptr;
  check(get_name(&name));
  std::string copy(name);
  // The name is freed with the allocator that produced it, after it has been copied.
  check(api().AllocatorFree(allocator, name));
  return copy;
}

std::string shape_text(std::span<const int64_t> shape) {
  std::string text = "[";
  // {1, 3} becomes "[1, 3]"; an empty shape becomes "[]".
  for (size_t i = 0; i < shape.size(); ++i) text += (i ? ", " : "") + std::to_string(shape[i]);
  return text + "]";
}

}  // namespace

Value::Value(OrtValue* value) : value_(value) {
  OrtTensorTypeAndShapeInfo* raw_info = nullptr;
  // The constructor owns the value from the start, and a constructor that throws never runs its
  // destructor, so any failure below releases value_ before rethrowing.
  try {
    int is_tensor = 0;
    check(api().IsTensor(value_, &is_tensor));
    if (!is_tensor) throw Error("model output is not a tensor");
    check(api().GetTensorTypeAndShape(value_, &raw_info));
    // Wrapped at once so the shape info is released on every path.
    ShapeInfoPtr info(raw_info);
    ONNXTensorElementDataType type;
    check(api().GetTensorElementType(info.get(), &type));
    if (type != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT) throw Error("model output is not a float tensor");
    shape_ = dimensions(info.get());
    size_t count = 0;
    check(api().GetTensorShapeElementCount(info.get(), &count));
    void* data = nullptr;
    check(api().GetTensorMutableData(value_, &data));
    // data_ points into the runtime's buffer and is valid only while value_ is held.
    data_ = {static_cast<const float*>(data), count};
  } catch (...) {
    api().ReleaseValue(value_);
    throw;
  }
}

Value::~Value() {
  if (value_ != nullptr) api().ReleaseValue(value_);
}

// The source's pointer is nulled so its destructor skips the release; the copied data_ still
// points into the same buffer, now owned here.
Value::Value(Value&& other) noexcept
    : value_(std::exchange(other.value_, nullptr)), shape_(std::move(other.shape_)), data_(other.data_) {}

Value& Value::operator=(Value&& other) noexcept {
  if (this != &other) {
    // The held value is released before the other's is taken over.
    if (value_ != nullptr) api().ReleaseValue(value_);
    value_ = std::exchange(other.value_, nullptr);
    shape_ = std::move(other.shape_);
    data_ = other.data_;
  }
  return *this;
}

Environment::Environment() {
  check(api().CreateEnvWithCustomLogger(forward_runtime_message, nullptr, ORT_LOGGING_LEVEL_WARNING, "vela", &env_));
}

Environment::~Environment() {
  if (env_ != nullptr) api().ReleaseEnv(env_);
}

Session::Session(const Environment& environment, std::span<const uint8_t> model_bytes) {
  OrtSessionOptions* raw_options = nullptr;
  check(api().CreateSessionOptions(&raw_options));
  // The options are released when the constructor returns, after the session has been created from
  // them.
  SessionOptionsPtr options(raw_options);
  check(api().SetSessionGraphOptimizationLevel(options.get(), static_cast<GraphOptimizationLevel>(99)));
  check(api().SetIntraOpNumThreads(options.get(), kIntraOpThreads));
  check(api().CreateSessionFromArray(environment.get(), model_bytes.data(), model_bytes.size(), options.get(),
                                     &session_));
  // From here session_ is live, and a throw would skip the destructor, so the catch releases it.
  try {
    OrtAllocator* allocator = nullptr;
    check(api().GetAllocatorWithDefaultOptions(&allocator));
    size_t inputs = 0;
    check(api().SessionGetInputCount(session_, &inputs));
    for (size_t i = 0; i < inputs; ++i) {
      input_names_.push_back(allocated_name(
          [&](char** name) { return api().SessionGetInputName(session_, i, allocator, name); }, allocator));
      OrtTypeInfo* raw_type = nullptr;
      check(api().SessionGetInputTypeInfo(session_, i, &raw_type));
      TypeInfoPtr type(raw_type);
      const OrtTensorTypeAndShapeInfo* tensor = nullptr;
      check(api().CastTypeInfoToTensorInfo(type.get(), &tensor));
      // When the cast yields no tensor info, the declared shape is empty, so run() accepts only a
      // rank-0 input in that position.
      input_dims_.push_back(tensor != nullptr ? dimensions(tensor) : std::vector<int64_t>{});
    }
    size_t outputs = 0;
    check(api().SessionGetOutputCount(session_, &outputs));
    for (size_t i = 0; i < outputs; ++i) {
      output_names_.push_back(allocated_name(
          [&](char** name) { return api().SessionGetOutputName(session_, i, allocator, name); }, allocator));
    }
  } catch (...) {
    api().ReleaseSession(session_);
    throw;
  }
}

Session::~Session() {
  if (session_ != nullptr) api().ReleaseSession(session_);
}

std::vector<Value> Session::run(std::span<const TensorView> inputs) {
  const auto start = std::chrono::steady_clock::now();
  struct AddRunTime {
    std::chrono::steady_clock::time_point start;
    std::chrono::nanoseconds& total;
    // The destructor adds the elapsed time on every exit from run(), whether it returns or throws.
    ~AddRunTime() { total += std::chrono::steady_clock::now() - start; }
  } add_run_time{start, run_time_};

  if (inputs.size() != input_names_.size()) {
    throw Error("model expects " + std::to_string(input_names_.size()) + " inputs, got " +
                std::to_string(inputs.size()));
  }
  for (size_t i = 0; i < inputs.size(); ++i) {
    const auto& declared = input_dims_[i];
    const auto shape = inputs[i].shape;
    bool fits = declared.size() == shape.size();
    // A negative declared size accepts any length: declared [-1, 128] accepts [2, 128] but rejects
    // [2, 64]; a rank difference fails before any size is compared.
    for (size_t d = 0; fits && d < shape.size(); ++d) fits = declared[d] < 0 || declared[d] == shape[d];
    if (!fits) {
      throw Error("input " + input_names_[i] + " has shape " + shape_text(shape) + ", the model declares " +
                  shape_text(declared));
    }
  }

  OrtMemoryInfo* raw_memory = nullptr;
  // Describes CPU memory, so the tensors below wrap the caller's buffers in place.
  check(api().CreateCpuMemoryInfo(OrtArenaAllocator, OrtMemTypeDefault, &raw_memory));
  MemoryInfoPtr memory(raw_memory);

  // The runtime refuses a null buffer even for a tensor without elements.
  static float empty_buffer[1] = {0.0f};
  std::vector<ValuePtr> tensors;
  std::vector<const OrtValue*> input_values;
  tensors.reserve(inputs.size());
  for (const TensorView& input : inputs) {
    OrtValue* value = nullptr;
    // An empty tensor is given the static buffer with a byte size of zero.
    void* data = input.data.empty() ? empty_buffer : const_cast<float*>(input.data.data());
    check(api().CreateTensorWithDataAsOrtValue(memory.get(), data, input.data.size() * sizeof(float),
                                               input.shape.data(), input.shape.size(),
                                               ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, &value));
    // tensors owns each input value until run() returns; input_values holds the same pointers,
    // borrowed in the const form Run takes.
    tensors.emplace_back(value);
    input_values.push_back(value);
  }

  std::vector<const char*> input_names;
  // The c_str pointers stay valid because the member names are not changed during the run.
  for (const auto& name : input_names_) input_names.push_back(name.c_str());
  std::vector<const char*> output_names;
  for (const auto& name : output_names_) output_names.push_back(name.c_str());
  // Null entries ask Run to allocate each output.
  std::vector<OrtValue*> raw_outputs(output_names.size(), nullptr);
  check(api().Run(session_, nullptr, input_names.data(), input_values.data(), input_values.size(), output_names.data(),
                  output_names.size(), raw_outputs.data()));

  // Take ownership of every output before inspecting any, so none leaks on error.
  std::vector<ValuePtr> owned;
  owned.reserve(raw_outputs.size());
  for (OrtValue* value : raw_outputs) owned.emplace_back(value);
  std::vector<Value> outputs;
  outputs.reserve(owned.size());
  // Ownership moves into Value, whose constructor releases the output if it is not a float tensor;
  // outputs not yet moved are still released by owned.
  for (auto& value : owned) outputs.emplace_back(value.release());
  return outputs;
}

}  // namespace vela_local::server::onnx
