/*
 * Holds the default behaviour of language models and the helpers for their inputs, state and
 * weights. The defaults forward to simpler forms: a call with text goes to the one with a token
 * array, and prepare with a window size goes to the one with prefill parameters. The chain of
 * calls ends in an abort if a model supplies no forward. The rest measures sequence lengths, picks
 * logits by position and drops unneeded head weights.
 */
#include "VantrelCommon/model/LanguageModel.h"

#include <mlx/mlx.h>

#include <cstdio>
#include <cstdlib>

namespace VantrelCommon {

int LMInput::Text::cacheSequenceLength() const {
  if (tokens.ndim() == 0) return 0;
  return tokens.shape(-1);
}

// With a mask the length is the number of set entries per row: [[1,1,0],[1,1,1]] gives {2, 3}.
// This evaluates the mask sum at once, so it forces pending computation.
std::optional<std::vector<int>> LMInput::Text::sequenceLengths() const {
  if (mask) {
    auto lengths = mx::sum(mx::astype(*mask, mx::int32), -1);
    // Flattened before evaluation: flatten of a scalar or a 2-D sum is a new, lazy array.
    auto flat = mx::flatten(mx::astype(lengths, mx::int32));
    mx::eval(flat);
    std::vector<int> out;
    const int32_t* data = flat.data<int32_t>();
    out.assign(data, data + flat.size());
    return out;
  }
  // Count and value, in parentheses: tokens of shape [2, 5] give {5, 5}, while braces would build
  // the list {2, 5}.
  if (tokens.ndim() == 2) return std::vector<int>(tokens.shape(0), tokens.shape(1));
  return std::nullopt;
}

// The mask is passed on unindexed, so it keeps its old shape even if the index shortens the
// tokens; indexed() applies the index to both.
LMInput::Text LMInput::Text::indexedTokens(
    const std::function<mx::array(const mx::array&)>& index) const {
  return Text(index(tokens), mask);
}

LMInput::Text LMInput::Text::indexed(
    const std::function<mx::array(const mx::array&)>& index) const {
  return Text(index(tokens), mask ? std::optional<mx::array>(index(*mask)) : std::nullopt);
}

namespace {

std::string typeDescription(const LMOutput::StateValue& value) {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::int64_t>) return "int64";
        if constexpr (std::is_same_v<T, bool>) return "bool";
        if constexpr (std::is_same_v<T, double>) return "double";
        if constexpr (std::is_same_v<T, std::string>) return "string";
        if constexpr (std::is_same_v<T, std::vector<mx::array>>) return "vector<array>";
        if constexpr (std::is_same_v<T, std::map<std::string, mx::array>>)
          return "map<string, array>";
        if constexpr (std::is_same_v<T, std::map<std::string, std::int64_t>>)
          return "map<string, int64>";
        if constexpr (std::is_same_v<T, std::map<std::string, std::pair<mx::array, mx::array>>>)
          return "map<string, (array, array)>";
        return "array";
      },
      value);
}

}  // namespace

// All or nothing: the first entry that is not a single array throws with its id and type, and the
// arrays gathered so far are discarded.
std::map<std::string, mx::array> LMOutput::State::serializableArrays() const {
  std::map<std::string, mx::array> out;
  for (const auto& [id, value] : contents_) {
    if (auto a = std::get_if<mx::array>(&value)) {
      out.emplace(id, *a);
    } else {
      throw SerializationError(id, typeDescription(value));
    }
  }
  return out;
}

Weights BaseLanguageModel::sanitize(Weights weights) {
  return weights;
}

Weights BaseLanguageModel::sanitize(Weights weights, const WeightsMetadata&) {
  return sanitize(std::move(weights));
}

void LanguageModel::prepare() {}

// An empty windowSize is passed on as an empty step size, leaving the choice to the overload that
// takes the parameters.
PrepareResult LanguageModel::prepare(const LMInput& input, const KVCacheList& cache,
                                     const std::optional<LMOutput::State>& state,
                                     std::optional<int> windowSize) {
  PrefillParameters prefill;
  prefill.stepSize = windowSize;
  prefill.chunking = PrefillParameters::Chunking::balanced;
  return prepare(input, cache, state, prefill);
}

// The state and the input's mask are dropped here; a model that needs either must override this
// form.
LMOutput LanguageModel::operator()(const LMInput::Text& input,
                                   const std::optional<KVCacheList>& cache,
                                   const std::optional<LMOutput::State>&) {
  return LMOutput((*this)(input.tokens, cache));
}

// Ends the process instead of throwing, so a caller cannot recover. logitsAt also calls this form,
// which a model overriding only the text form would therefore still need.
mx::array LanguageModel::operator()(const mx::array&, const std::optional<KVCacheList>&) {
  std::fprintf(stderr, "fatal: callAsFunction(inputs:cache:) not implemented for %s\n",
               typeName().c_str());
  std::abort();
}

// Takes one position per row of values [B, L, width]: positions {3, 1} pick values[0, 3] and
// values[1, 1] and give [2, width]. Each position must lie below L, and there may be no more
// positions than rows.
mx::array rowPositions(const mx::array& values, const std::vector<int>& positions) {
  const int width = values.shape(2);
  std::vector<mx::array> rows;  // [1, width] each
  rows.reserve(positions.size());
  for (int r = 0; r < static_cast<int>(positions.size()); ++r) {
    const int position = positions[static_cast<std::size_t>(r)];
    rows.push_back(
        mx::reshape(mx::slice(values, {r, position, 0}, {r + 1, position + 1, width}), {1, width}));
  }
  return mx::concatenate(rows, 0);
}

// Runs the whole sequence without a cache, so positions count from the start of the tokens passed
// in.
mx::array LanguageModel::logitsAt(const mx::array& tokens, const std::vector<int>& positions) {
  return rowPositions((*this)(tokens, std::nullopt), positions);
}

Weights filterLMHeadWeights(Weights weights, bool tiedWordEmbeddings) {
  if (!tiedWordEmbeddings) return weights;
  // Compares whole dot-separated components: "model.lm_head.weight" matches, "lm_head_norm.weight"
  // does not.
  auto hasLMHead = [](const std::string& path) {
    std::size_t start = 0;
    while (start <= path.size()) {
      auto dot = path.find('.', start);
      auto end = dot == std::string::npos ? path.size() : dot;
      if (path.compare(start, end - start, "lm_head") == 0 && end - start == 7) return true;
      if (dot == std::string::npos) break;
      start = dot + 1;
    }
    return false;
  };
  for (auto it = weights.begin(); it != weights.end();) {
    if (hasLMHead(it->first)) {
      // erase returns the next entry; advancing the erased iterator would be undefined.
      it = weights.erase(it);
    } else {
      ++it;
    }
  }
  return weights;
}

}  // namespace VantrelCommon
