#pragma once

// The extra biases of the guided loop's two closing phases, narrowed to the closing tokens that
// help from where the document stands. The closing bias favours the double quote, the brackets
// and the digits alike; but a digit closes nothing once a number may end or inside a string (it
// only lengthens them, and a model that likes digits writes them to the budget), and a bracket
// closes nothing inside a string. So inside a string only the quote keeps its favour, after a
// value that may end only the brackets and the end tokens do, and in the hard phase an end token
// the grammar allows keeps its logit there, as it is what ends the document; when the grammar
// takes neither a bracket nor an end token there (a required member or item is still to come),
// the comma is what ends the value and is favoured as a closing token. Where a value is expected
// (or the text is no JSON) the phases bias as the closing bias itself does.

#include <cstdint>
#include <optional>
#include <unordered_set>
#include <vector>

#include "VantrelCommon/generate/Tokenizer.h"
#include "guided-generation/GrammarConstraint.h"
#include "guided-generation/OpenValueTracker.h"

namespace GuidedGeneration {

class ClosingPhaseBiases {
 public:
  using Position = OpenValueTracker::Position;

  // `closing`: the closing bias fitted to the logits width; `hard`: the hard penalty made from
  // it (0 on its closing tokens, −10000 elsewhere, a further −10000 on the stop ids). The
  // tokenizer tells the closing tokens apart by their text.
  ClosingPhaseBiases(std::vector<float> closing, std::vector<float> hard,
                     const VantrelCommon::Tokenizer& tokenizer,
                     const std::unordered_set<std::int64_t>& stopTokenIDs);

  // [width] each, for the position and the grammar's mask of the step; made on first use.
  const float* soft(Position position, const MaskResult& mask);
  const float* hard(Position position, const MaskResult& mask);

 private:
  enum class Role { quote, bracket, digit, end, other };
  enum class Slot { inString, inEscape, valueWritten, commaNeeded };
  // The slot of a narrowed position, or nothing where the phases keep the closing bias.
  std::optional<Slot> slot(Position position, const MaskResult& mask) const;
  struct Closing {
    std::size_t id;
    Role role;
  };
  static bool helps(Role role, Slot slot);

  std::vector<float> closing_;
  std::vector<float> hard_;
  std::vector<Closing> tokens_;
  std::optional<std::size_t> comma_;
  // By slot.
  std::optional<std::vector<float>> soft_[4];
  std::optional<std::vector<float>> hardNarrowed_[4];
};

}  // namespace GuidedGeneration
