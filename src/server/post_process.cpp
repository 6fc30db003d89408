/*
 * Trims a decoded hypothesis's ending so it stops on a finished token.
 */
#include "server/post_process.h"

namespace vela_local::server {

beam_search::SequenceItem PostProcess::postprocess(beam_search::SequenceItem item) {
  auto& tokens = item.tokens;
  if (!tokens.empty() && tokens.back() == "[EOL]") tokens.pop_back();
  // Example: [a, b@@, c@@] keeps [a]; when every token is unfinished, nothing is cut.
  for (size_t kept = tokens.size(); kept > 0; --kept) {
    if (!is_unfinished_piece(tokens[kept - 1])) {
      tokens.resize(kept);
      break;
    }
  }
  return item;
}

}  // namespace vela_local::server
