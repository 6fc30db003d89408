#pragma once

#include <string>

namespace vela_local::server {

// The service's whole life: loads the model file, builds the service, creates
// the inference session and serves standard input. Throws support::Error when
// start-up fails; returns only after standard input was closed and the
// service, the session and the environment were released.
void run_server(const std::string& log_root, const std::string& model_dir);

}  // namespace vela_local::server
