/*
 * Supplies the bias vectors for the two closing phases, adapted to where the document stands. The
 * constructor sorts the favoured tokens into roles once. For each step `slot` maps the position
 * and the grammar's mask to one of four cases, or to none, and `soft` or `hard` then returns the
 * matching vector. A vector is derived from its base on first use and kept, so later steps in the
 * same case cost only the lookup.
 */
#include "guided-generation/ClosingPhaseBiases.h"

#include "guided-generation/MaskedTokenPick.h"

namespace GuidedGeneration {
namespace {

constexpr float kClosingPenalty = -10000.0f;
// What the closing bias gives a closing string.
constexpr float kClosingFavour = 100.0f;

}  // namespace

ClosingPhaseBiases::ClosingPhaseBiases(std::vector<float> closing, std::vector<float> hard,
                                       const VantrelCommon::Tokenizer& tokenizer,
                                       const std::unordered_set<std::int64_t>& stopTokenIDs)
    : closing_(std::move(closing)), hard_(std::move(hard)) {
  // Only tokens with a positive closing bias can be narrowed later. The stop ids are tested before
  // the text, so an end token counts as one whatever it spells.
  for (std::size_t id = 0; id < closing_.size(); ++id) {
    if (!(closing_[id] > 0)) continue;
    Role role = Role::other;
    if (stopTokenIDs.contains(static_cast<std::int64_t>(id))) {
      role = Role::end;
    } else if (const auto text = tokenizer.convertIdToToken(static_cast<std::int64_t>(id));
               text && text->size() == 1) {
      const char c = (*text)[0];
      if (c == '"') role = Role::quote;
      if (c == '}' || c == ']') role = Role::bracket;
      if (c >= '0' && c <= '9') role = Role::digit;
    }
    tokens_.push_back({id, role});
  }
  // The comma is kept only when its id fits the width, is not already favoured and is no stop id;
  // otherwise `comma_` stays empty and the comma case merely narrows the others.
  if (const auto comma = tokenizer.convertTokenToId(",");
      comma && *comma >= 0 && static_cast<std::size_t>(*comma) < closing_.size() &&
      !(closing_[*comma] > 0) && !stopTokenIDs.contains(*comma)) {
    comma_ = static_cast<std::size_t>(*comma);
  }
}

// `other` helps in every slot, so a favoured token that fits no known role keeps its bias.
bool ClosingPhaseBiases::helps(Role role, Slot slot) {
  switch (slot) {
    case Slot::inString:
      return role == Role::quote || role == Role::end || role == Role::other;
    case Slot::inEscape:
      return role == Role::end || role == Role::other;
    case Slot::valueWritten:
    case Slot::commaNeeded:
      return role == Role::bracket || role == Role::end || role == Role::other;
  }
  return true;
}

std::optional<ClosingPhaseBiases::Slot> ClosingPhaseBiases::slot(Position position,
                                                                 const MaskResult& mask) const {
  switch (position) {
    case Position::inString:
      return Slot::inString;
    case Position::inEscape:
      return Slot::inEscape;
    case Position::valueWritten:
      // One allowed bracket or end token is enough to close here; if the mask takes none of them,
      // the value can only go on past a comma.
      for (const Closing& token : tokens_) {
        if (helps(token.role, Slot::valueWritten) && maskAllows(mask, token.id)) {
          return Slot::valueWritten;
        }
      }
      return Slot::commaNeeded;
    case Position::valueExpected:
    case Position::unknown:
      return std::nullopt;
  }
  return std::nullopt;
}

// The pointer stays valid while this object lives, since a vector is not changed once made. Inside
// a string, for example, a digit's 100 becomes 0 and the quote keeps its 100.
const float* ClosingPhaseBiases::soft(Position position, const MaskResult& mask) {
  const auto narrowedSlot = slot(position, mask);
  if (!narrowedSlot) return closing_.data();
  auto& narrowed = soft_[static_cast<std::size_t>(*narrowedSlot)];
  if (!narrowed) {
    narrowed = closing_;
    for (const Closing& token : tokens_) {
      if (!helps(token.role, *narrowedSlot)) (*narrowed)[token.id] = 0.0f;
    }
    if (*narrowedSlot == Slot::commaNeeded && comma_) (*narrowed)[*comma_] = kClosingFavour;
  }
  return narrowed->data();
}

// Starts from the hard penalty instead: inside a string a digit goes from 0 to −10000, while the
// quote stays at 0.
const float* ClosingPhaseBiases::hard(Position position, const MaskResult& mask) {
  const auto narrowedSlot = slot(position, mask);
  if (!narrowedSlot) return hard_.data();
  auto& narrowed = hardNarrowed_[static_cast<std::size_t>(*narrowedSlot)];
  if (!narrowed) {
    narrowed = hard_;
    for (const Closing& token : tokens_) {
      if (!helps(token.role, *narrowedSlot)) {
        (*narrowed)[token.id] = kClosingPenalty;
      } else if (token.role == Role::end) {
        // Not penalised as a stop id here: where a value may end, the end token ends the
        // document, and the grammar's mask keeps it out wherever the document cannot end.
        (*narrowed)[token.id] = 0.0f;
      }
    }
    if (*narrowedSlot == Slot::commaNeeded && comma_) (*narrowed)[*comma_] = 0.0f;
  }
  return narrowed->data();
}

}  // namespace GuidedGeneration
