#pragma once

// The value that names one model, by repository id or local directory, and carries the settings
// that travel with it from the registries and factories to the loaded model.

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>

#include "VantrelCommon/load/ModelSettings.h"
#include "VantrelCommon/load/ResolvedModelConfiguration.h"
#include "VantrelCommon/load/TokenizerSource.h"

namespace VantrelCommon {

// The settings are the ModelSettings fields, read and written directly.
class ModelConfiguration : public ModelSettings {
 public:
  // A repository id with its revision, or a local directory.
  struct Identifier {
    struct Repository {
      std::string id;
      std::string revision;
      bool operator==(const Repository&) const = default;
    };

    static Identifier id(std::string id, std::string revision = "main") {
      return Identifier{Repository{std::move(id), std::move(revision)}};
    }
    static Identifier directory(std::filesystem::path directory) {
      return Identifier{std::move(directory)};
    }

    const Repository* repository() const { return std::get_if<Repository>(&value); }
    const std::filesystem::path* directoryPath() const {
      return std::get_if<std::filesystem::path>(&value);
    }
    // An id never equals a directory; directories compare as paths.
    bool operator==(const Identifier&) const = default;

    std::variant<Repository, std::filesystem::path> value;
  };

  // A directory getter asked of a configuration that still names a repository.
  class DirectoryError : public std::runtime_error {
   public:
    enum class Kind { unresolvedModelDirectory, unresolvedTokenizerDirectory };

    static DirectoryError unresolvedModelDirectory(const std::string& id);
    static DirectoryError unresolvedTokenizerDirectory(const std::string& id);

    Kind kind() const { return kind_; }
    // The repository id that has no local directory yet.
    const std::string& id() const { return id_; }
    bool operator==(const DirectoryError& other) const {
      return kind_ == other.kind_ && id_ == other.id_;
    }

   private:
    DirectoryError(Kind kind, std::string id, const std::string& description)
        : std::runtime_error(description), kind_(kind), id_(std::move(id)) {}
    Kind kind_;
    std::string id_;
  };

  // A repository configuration.
  static ModelConfiguration fromId(std::string id, std::string revision = "main",
                                   ModelSettings settings = {},
                                   std::optional<TokenizerSource> tokenizerSource = std::nullopt);
  // A local-directory configuration.
  static ModelConfiguration fromDirectory(
      std::filesystem::path directory, ModelSettings settings = {},
      std::optional<TokenizerSource> tokenizerSource = std::nullopt);

  Identifier id;
  // Absent: the tokenizer files lie with the model.
  const std::optional<TokenizerSource>& tokenizerSource() const { return tokenizerSource_; }

  // The repository id, or the directory's parent and own last components joined by "/".
  std::string name() const;
  // Throw DirectoryError while the model (or the tokenizer source) is a repository.
  std::filesystem::path modelDirectory() const;
  std::filesystem::path tokenizerDirectory() const;
  // The same settings with local directories; never throws, never looks at the file system.
  ResolvedModelConfiguration resolved(const std::filesystem::path& modelDirectory,
                                      const std::filesystem::path& tokenizerDirectory) const;

  // Field by field; message generators compare by their dynamic type only.
  bool operator==(const ModelConfiguration& other) const;

 private:
  ModelConfiguration(Identifier id, ModelSettings settings,
                     std::optional<TokenizerSource> tokenizerSource);

  std::optional<TokenizerSource> tokenizerSource_;
};

}  // namespace VantrelCommon
