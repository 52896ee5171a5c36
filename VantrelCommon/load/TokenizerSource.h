#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace VantrelCommon {

// Where a model's tokenizer files come from when they do not lie with the model.
struct TokenizerSource {
  // A repository to fetch the tokenizer files from.
  struct Repository {
    std::string id;
    std::optional<std::string> revision;
    bool operator==(const Repository&) const = default;
  };

  static TokenizerSource id(std::string id, std::optional<std::string> revision = std::nullopt) {
    return TokenizerSource{Repository{std::move(id), std::move(revision)}};
  }
  static TokenizerSource directory(std::filesystem::path directory) {
    return TokenizerSource{std::move(directory)};
  }

  const Repository* repository() const { return std::get_if<Repository>(&value); }
  const std::filesystem::path* directoryPath() const {
    return std::get_if<std::filesystem::path>(&value);
  }

  // Same case and equal payloads; directories compare as paths, without the file system.
  bool operator==(const TokenizerSource&) const = default;

  std::variant<Repository, std::filesystem::path> value;
};

}  // namespace VantrelCommon
