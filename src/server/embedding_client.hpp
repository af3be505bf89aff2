#pragma once
// embed_text: the embedding of one text, from the cache's embeddings endpoint (OpenAI-compatible: a
// POST of {"input": text, "model": name} answered by {"data": [{"embedding": [numbers]}]}), for the
// response cache's look-up by meaning. The call has its own short time-out; on any failure there is
// no embedding and the request goes on with the exact cache alone.

#include <optional>
#include <string_view>
#include <vector>

#include "runtime/task.hpp"
#include "server/app_state.hpp"

namespace quellbox::server {

runtime::Task<std::optional<std::vector<float>>> embed_text(const AppState& state, std::string_view text);

// The embedding in an embeddings answer; nothing when the body is not shaped like one.
std::optional<std::vector<float>> read_embedding(std::string_view body);

}  // namespace quellbox::server
