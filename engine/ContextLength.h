#pragma once

// The longest sequence a model folder's configuration says its model takes: a prompt beyond it
// is refused before any prefill, which would otherwise run for minutes on positions the model
// was never trained for.

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>

namespace engine {

// The first positive integer of max_position_embeddings or a family's name for it (n_positions,
// max_sequence_length, seq_length, n_ctx, max_seq_len, max_context_length, model_max_length),
// at the top level or, for a multimodal folder, in text_config. A rotary scaling that stretches
// a trained window (a factor over original_max_position_embeddings) counts when it reaches
// further. Absent when none is given (a state-space model has no such bound). A length below 1
// is refused: ModelFactoryError (invalidConfiguration) naming the key and its value.
std::optional<std::int64_t> contextLength(const nlohmann::ordered_json& configuration);

}  // namespace engine
