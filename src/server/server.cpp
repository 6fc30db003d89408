#include "server/server.h"

#include "server/io.h"
#include "server/local_service.h"
#include "server/model_file.h"

namespace vela_local::server {

void run_server(const std::string& /*log_root: the log is set up by the caller*/, const std::string& model_dir) {
  CompressedModel model = load_model(model_dir);
  std::vector<uint8_t> model_bytes = std::move(model.model_bytes);
  LocalService<StdioOutput> service(std::make_unique<StdioMessageReader>(), StdioOutput(), std::move(model));
  service.run(std::move(model_bytes));
}

}  // namespace vela_local::server
