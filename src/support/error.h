#pragma once
// The program's one error type: a message and the chain of causes below it.
//
//   throw Error("reading model file " + path, Error(std::strerror(errno)));
//   ...
//   catch (const Error& e) { log(e.detailed()); }   // message, then "Caused by:"
//
// Failing operations throw it; main, the message loop and the dispatcher catch it.

#include <exception>
#include <string>
#include <utility>
#include <vector>

namespace vela_local::support {

class Error : public std::exception {
 public:
  explicit Error(std::string message) : message_(std::move(message)) {}

  // Wraps `cause` under a new message that says what was being done.
  Error(std::string message, const Error& cause) : message_(std::move(message)) {
    causes_.reserve(cause.causes_.size() + 1);
    causes_.push_back(cause.message_);
    causes_.insert(causes_.end(), cause.causes_.begin(), cause.causes_.end());
  }

  const char* what() const noexcept override { return message_.c_str(); }

  // The message alone.
  const std::string& plain() const { return message_; }

  // The message, then "Caused by:" and each cause; numbered when there are several.
  std::string detailed() const {
    std::string text = message_;
    if (causes_.empty()) return text;
    text += "\n\nCaused by:";
    if (causes_.size() == 1) return text + "\n    " + causes_.front();
    for (size_t i = 0; i < causes_.size(); ++i) {
      text += "\n    " + std::to_string(i) + ": " + causes_[i];
    }
    return text;
  }

  const std::vector<std::string>& causes() const { return causes_; }

 private:
  std::string message_;
  std::vector<std::string> causes_;
};

}  // namespace vela_local::support
