#pragma once

// A scripted tokenizer over a small vocabulary for the guided-generation tests.

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "VantrelCommon/generate/Tokenizer.h"

namespace GuidedGeneration::testing {

// A vocabulary of id → text (ids without text allowed). Encoding takes the longest token at each
// position (control tokens never); decoding joins the texts, leaving out control tokens when
// special tokens are skipped.
class FakeTokenizer : public VantrelCommon::Tokenizer {
 public:
  explicit FakeTokenizer(std::vector<std::optional<std::string>> tokens,
                         std::set<std::int64_t> controlTokens = {},
                         std::optional<std::string> eos = std::nullopt,
                         std::optional<std::string> unknown = std::nullopt);

  std::vector<std::int64_t> encode(std::string_view text, bool addSpecialTokens) const override;
  std::string decode(std::span<const std::int64_t> tokenIds, bool skipSpecialTokens) const override;
  std::optional<std::int64_t> convertTokenToId(std::string_view token) const override;
  std::optional<std::string> convertIdToToken(std::int64_t id) const override;
  std::optional<std::string> bosToken() const override { return std::nullopt; }
  std::optional<std::string> eosToken() const override { return eos_; }
  std::optional<std::string> unknownToken() const override { return unknown_; }
  std::vector<std::int64_t> applyChatTemplate(
      const std::vector<VantrelCommon::MessageDictionary>& messages,
      const std::optional<std::vector<VantrelCommon::ToolSpec>>& tools,
      const std::optional<nlohmann::ordered_json>& additionalContext) const override;

  // The id of a token text; fails the test when there is none.
  std::int64_t id(const std::string& token) const;

 private:
  std::vector<std::optional<std::string>> tokens_;
  std::set<std::int64_t> control_;
  std::optional<std::string> eos_;
  std::optional<std::string> unknown_;
};

// A vocabulary made of the given texts in id order, with "<eos>" as its end token at id 0.
std::shared_ptr<FakeTokenizer> toyTokenizer(const std::vector<std::string>& texts);

}  // namespace GuidedGeneration::testing
