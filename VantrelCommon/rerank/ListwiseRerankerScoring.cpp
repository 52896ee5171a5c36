/*
 * Scores all documents with a single model call on one shared prompt. The document count is
 * checked before the container is entered; inside it, the loaded model must also implement the
 * listwise interface. The input processor then builds the prompt, and the model's scores are
 * returned as they come.
 */
#include "VantrelCommon/rerank/ListwiseRerankerScoring.h"

#include <cxxabi.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <typeinfo>

#include "VantrelCommon/load/ModelContainer.h"
#include "VantrelCommon/rerank/JinaRerankerInputProcessor.h"
#include "VantrelCommon/rerank/RerankerError.h"
#include "runtime/Cancellation.h"

namespace VantrelCommon {
namespace {

// The dynamic type's name without its namespaces ("Qwen3Model").
std::string typeNameWithoutModule(const LanguageModel& model) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> demangled(
      abi::__cxa_demangle(typeid(model).name(), nullptr, nullptr, &status), std::free);
  // When demangling fails, the raw type name is used instead. A successful result is malloc
  // memory, hence std::free as the deleter.
  std::string name = status == 0 ? demangled.get() : typeid(model).name();
  // Searching back from the first '<' skips "::" inside template arguments: "a::Model<b::T>"
  // becomes "Model<b::T>".
  const auto colon = name.rfind("::", name.find('<'));
  return colon == std::string::npos ? name : name.substr(colon + 2);
}

}  // namespace

std::vector<double> listwiseRerankerScores(
    ModelContainer& container, const std::string& query, const std::vector<std::string>& documents,
    const std::optional<std::string>& instruction, std::int64_t maxInputTokens,
    std::int64_t maximumDocuments, const RerankExecutionOptions& options, std::stop_token stop) {
  if (documents.empty()) return {};
  const auto count = static_cast<std::int64_t>(documents.size());
  if (count > maximumDocuments) throw RerankerError::tooManyDocuments(count, maximumDocuments);
  return container.perform([&](ModelContext& context) {
    runtime::checkCancellation(stop);
    // Listwise support is found at run time; a null result means the model lacks it.
    auto* model = dynamic_cast<ListwiseRerankerModel*>(context.model.get());
    if (model == nullptr) {
      throw RerankerError::unsupportedModel(typeNameWithoutModule(*context.model) +
                                            " does not expose listwise reranker scores.");
    }
    JinaRerankerInputProcessor processor;
    processor.instruction = instruction;
    const RerankerInput input =
        processor.encode(query, documents, *context.tokenizer,
                         std::min(maxInputTokens, options.maxBatchTokens), options.truncation);
    return model->score(input, count);
  });
}

}  // namespace VantrelCommon
