#pragma once
// Sends a request's result: any value with a `write_json(out, value)` goes out as the JSON-RPC success
// message for `id`, through any Output.
//
//   message::send(std::move(response), request.id, output);

#include <utility>

#include "server/message/raw_message.h"

namespace vela_local::server::message {

// Takes `value` over and releases it once the body has been written.
template <typename T, typename O>
void send(T value, Id id, O& output) {
  output.success(std::move(id), value);
}

}  // namespace vela_local::server::message
