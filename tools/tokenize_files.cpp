// Prints the tokens that the server's tokenizer makes of whole files: one JSON
// array of token strings per file argument, one per line, in argument order.
// The sample model is counted on these, so that it learns from exactly the
// tokens the server will feed it.
//
//   tokenize_files MODEL_DIR FILE...

#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <utility>

#include "server/model_file.h"
#include "support/error.h"
#include "tokenizer/java_tokenizer.h"

namespace {

using vela_local::support::Error;

std::string read_file(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream contents;
  contents << file.rdbuf();
  if (!file) throw Error("reading " + path);
  return contents.str();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: tokenize_files MODEL_DIR FILE...\n";
    return 2;
  }
  try {
    vela_local::server::CompressedModel model = vela_local::server::load_model(argv[1]);
    auto tokenizer = vela_local::tokenizer::JavaTokenizer::new_from(std::move(model.bpe_codes), std::move(model.vocab));
    for (int i = 2; i < argc; ++i) {
      std::cout << nlohmann::json(tokenizer.tokenize(read_file(argv[i]))).dump() << '\n';
    }
  } catch (const Error& error) {
    std::cerr << "tokenize_files: " << error.detailed() << '\n';
    return 1;
  }
  return 0;
}
