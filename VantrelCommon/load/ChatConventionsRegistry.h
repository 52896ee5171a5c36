#pragma once

// A model's chat conventions (tool-call format, reasoning configuration) for models whose
// configuration does not state them, recognised by rule objects from the model's id and type.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "VantrelCommon/generate/stream/ReasoningConfig.h"
#include "VantrelCommon/tools/ToolCallFormat.h"

namespace VantrelCommon {

// A rule that may know a model family's conventions; both answers are absent by default.
// Resolvers may be called from any thread.
class ChatConventionsResolving {
 public:
  virtual ~ChatConventionsResolving() = default;
  virtual std::optional<ToolCallFormat> toolCallFormat(const std::string& modelId,
                                                       const std::string& modelType) const;
  virtual std::optional<ReasoningConfig> reasoningConfig(const std::string& modelId,
                                                         const std::string& modelType) const;
};

// DeepSeek-R1 models and their distilled variants always reason.
class DeepSeekR1ConventionsResolver : public ChatConventionsResolving {
 public:
  std::optional<ReasoningConfig> reasoningConfig(const std::string& modelId,
                                                 const std::string& modelType) const override;
};

// Resolvers asked most recently registered first; the first answer wins. Thread-safe: a lookup
// works on a snapshot taken under the lock and runs the resolvers outside it.
class ChatConventionsRegistry {
 public:
  explicit ChatConventionsRegistry(
      std::vector<std::shared_ptr<const ChatConventionsResolving>> resolvers = {});
  // Holds one DeepSeekR1ConventionsResolver at first.
  static ChatConventionsRegistry& shared();

  void registerResolver(std::shared_ptr<const ChatConventionsResolving> resolver);
  std::optional<ToolCallFormat> toolCallFormat(const std::string& modelId,
                                               const std::string& modelType) const;
  std::optional<ReasoningConfig> reasoningConfig(const std::string& modelId,
                                                 const std::string& modelType) const;

 private:
  std::vector<std::shared_ptr<const ChatConventionsResolving>> snapshot() const;

  mutable std::mutex lock_;
  std::vector<std::shared_ptr<const ChatConventionsResolving>> resolvers_;
};

}  // namespace VantrelCommon
