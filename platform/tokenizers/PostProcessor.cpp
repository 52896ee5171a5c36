/*
 * Builds and runs the step that puts special-token ids around an encoded sequence.
 * makePostProcessor picks a class from the JSON type, and makeBosEosProcessor builds the same kind
 * of object straight from two optional ids. Ids are resolved while loading, so addSpecialTokens
 * only moves numbers around and looks up no names. Surround covers a fixed prefix and suffix,
 * Template a free arrangement, and Sequence chains several processors over the same vector.
 */
#include "tokenizers/PostProcessor.h"

#include <nlohmann/json.hpp>

#include "tokenizers/ComponentConfig.h"
#include "tokenizers/TokenizerError.h"

namespace tokenizers {
namespace {

// A template of special-token runs and the place of the sequence: ids before, ids after.
class Surround final : public PostProcessor {
 public:
  Surround(std::vector<TokenId> before, std::vector<TokenId> after)
      : before_(std::move(before)), after_(std::move(after)) {}
  void addSpecialTokens(std::vector<TokenId>& ids) const override {
    ids.insert(ids.begin(), before_.begin(), before_.end());
    // ids.end() is asked for again here because the first insertion may have moved the storage.
    // With before {1} and after {2}, the ids {7, 8} become {1, 7, 8, 2}; an empty sequence becomes
    // {1, 2}.
    ids.insert(ids.end(), after_.begin(), after_.end());
  }

 private:
  std::vector<TokenId> before_;
  std::vector<TokenId> after_;
};

class Template final : public PostProcessor {
 public:
  // Each part is either a run of special-token ids or the sequence (an empty optional).
  explicit Template(std::vector<std::optional<std::vector<TokenId>>> parts)
      : parts_(std::move(parts)) {}
  // The result is built apart from `ids` because each sequence part copies the whole input, and a
  // template may name it more than once. A template without a sequence part drops the input ids.
  void addSpecialTokens(std::vector<TokenId>& ids) const override {
    std::vector<TokenId> out;
    // The 8 is only room for special tokens; a longer template makes the vector grow.
    out.reserve(ids.size() + 8);
    for (const auto& part : parts_) {
      if (part) {
        out.insert(out.end(), part->begin(), part->end());
      } else {
        out.insert(out.end(), ids.begin(), ids.end());
      }
    }
    ids = std::move(out);
  }

 private:
  std::vector<std::optional<std::vector<TokenId>>> parts_;
};

class Sequence final : public PostProcessor {
 public:
  explicit Sequence(std::vector<std::unique_ptr<PostProcessor>> steps) : steps_(std::move(steps)) {}
  void addSpecialTokens(std::vector<TokenId>& ids) const override {
    // Later steps wrap the output of earlier ones, so their tokens end up on the outside.
    for (const auto& step : steps_) step->addSpecialTokens(ids);
  }

 private:
  std::vector<std::unique_ptr<PostProcessor>> steps_;
};

// Reads the "single" template and turns each piece into a part. A special token with id 1, the
// sequence and a special token with id 2 become {1}, an empty optional and {2}.
std::unique_ptr<PostProcessor> makeTemplate(const nlohmann::json& c) {
  const auto& single = config::require(c, "single", "TemplateProcessing");
  if (!single.is_array()) throw TokenizerLoadError("TemplateProcessing single is not a list");
  // Stands in when special_tokens is absent or not an object, so a template of sequence pieces
  // alone still loads, while one that names a token fails in the lookup below. It must live as
  // long as `specials`, which may refer to it.
  const nlohmann::json empty = nlohmann::json::object();
  const auto specialIt = c.find("special_tokens");
  const nlohmann::json& specials =
      specialIt != c.end() && specialIt->is_object() ? *specialIt : empty;
  std::vector<std::optional<std::vector<TokenId>>> parts;
  for (const auto& piece : single) {
    if (auto it = piece.find("SpecialToken"); it != piece.end()) {
      const std::string name =
          config::require(*it, "id", "TemplateProcessing token").get<std::string>();
      auto special = specials.find(name);
      if (special == specials.end()) {
        throw TokenizerLoadError("TemplateProcessing names the unknown special token \"" + name +
                                 "\"");
      }
      const auto& ids = config::require(*special, "ids", "TemplateProcessing special token");
      if (!ids.is_array()) throw TokenizerLoadError("TemplateProcessing ids are not a list");
      // One special token may stand for several ids, which are kept in their listed order.
      std::vector<TokenId> run;
      for (const auto& id : ids) run.push_back(config::tokenId(id, "TemplateProcessing id"));
      parts.emplace_back(std::move(run));
    } else if (piece.contains("Sequence")) {
      parts.emplace_back(std::nullopt);
    } else {
      throw TokenizerLoadError("TemplateProcessing has a malformed piece");
    }
  }
  return std::make_unique<Template>(std::move(parts));
}

// [token, id] pairs of RobertaProcessing and BertProcessing.
TokenId pairId(const nlohmann::json& c, const char* key, std::string_view what) {
  // Only the id, the second element, is used; the token text beside it is not compared with
  // anything.
  const auto& pair = config::require(c, key, what);
  if (!pair.is_array() || pair.size() != 2) {
    throw TokenizerLoadError(std::string(what) + " \"" + key + "\" is not [token, id]");
  }
  return config::tokenId(pair[1], std::string(what) + " " + key + " id");
}

}  // namespace

std::unique_ptr<PostProcessor> makePostProcessor(const nlohmann::json& c, bool strict) {
  if (c.is_null()) return nullptr;
  const std::string type = config::typeOf(c, "post_processor");
  if (type == "ByteLevel") return nullptr;  // adjusts offsets only
  if (type == "TemplateProcessing") return makeTemplate(c);
  if (type == "RobertaProcessing" || type == "BertProcessing") {
    const TokenId cls = pairId(c, "cls", type);
    const TokenId sep = pairId(c, "sep", type);
    return std::make_unique<Surround>(std::vector<TokenId>{cls}, std::vector<TokenId>{sep});
  }
  if (type == "Sequence") {
    const auto& list = config::require(c, "processors", "Sequence post-processor");
    if (!list.is_array()) throw TokenizerLoadError("Sequence post-processor list is not an array");
    std::vector<std::unique_ptr<PostProcessor>> steps;
    for (const auto& item : list) {
      // A ByteLevel entry gives nullptr and is skipped, so a list of ByteLevel and
      // TemplateProcessing ends up with one step.
      if (auto step = makePostProcessor(item, strict)) steps.push_back(std::move(step));
    }
    return std::make_unique<Sequence>(std::move(steps));
  }
  if (strict) throw UnsupportedComponentError("Unsupported post-processor type \"" + type + "\"");
  return nullptr;
}

// With both ids absent this still returns an object, which leaves the sequence unchanged, rather
// than nullptr.
std::unique_ptr<PostProcessor> makeBosEosProcessor(std::optional<TokenId> bos,
                                                   std::optional<TokenId> eos) {
  std::vector<TokenId> before;
  std::vector<TokenId> after;
  if (bos) before.push_back(*bos);
  if (eos) after.push_back(*eos);
  return std::make_unique<Surround>(std::move(before), std::move(after));
}

}  // namespace tokenizers
