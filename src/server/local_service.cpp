/*
 * Builds a service's vocabulary state from the model file. The trie reads `token_to_id` before
 * that map is moved into `token_to_id_`, which works because `trie_` is declared first.
 */
#include "server/local_service.h"

namespace vela_local::server {

namespace {
constexpr size_t kPrefixCacheEntries = 10;
}  // namespace

LocalServiceBase::LocalServiceBase(CompressedModel model)
    : trie_(Trie<int32_t>::from_map(model.token_to_id)),
      id_to_token_(std::move(model.id_to_token)),
      token_to_id_(std::move(model.token_to_id)),
      tokenizer_(tokenizer::JavaTokenizer::new_from(std::move(model.bpe_codes), std::move(model.vocab))),
      decoder_(kPrefixCacheEntries),
      config_{3, 10, 0.1f} {}

void LocalServiceBase::compute_word_start_mask() {
  const auto entries = trie_.prefix_search("\xC4\xA0");
  // An empty result leaves the mask empty, instead of the all-ones mask `build_mask` returns for
  // no entries.
  if (!entries.empty()) word_start_mask_ = build_mask(entries);
}

}  // namespace vela_local::server
