#include "VantrelCommon/load/ResolvedModelConfiguration.h"

#include <utility>

namespace VantrelCommon {

std::string modelDirectoryName(const std::filesystem::path& directory) {
  std::filesystem::path path = directory;
  while (!path.has_filename() && path.has_relative_path()) path = path.parent_path();
  return path.parent_path().filename().string() + "/" + path.filename().string();
}

ResolvedModelConfiguration::ResolvedModelConfiguration(Members members)
    : modelDirectory(std::move(members.modelDirectory)),
      tokenizerDirectory(std::move(members.tokenizerDirectory)),
      name(std::move(members.name)),
      defaultPrompt(std::move(members.defaultPrompt)),
      extraEOSTokens(std::move(members.extraEOSTokens)),
      stopStrings(members.stopStrings ? std::move(*members.stopStrings) : extraEOSTokens),
      eosTokenIds(std::move(members.eosTokenIds)),
      toolCallFormat(members.toolCallFormat),
      reasoningConfig(std::move(members.reasoningConfig)),
      messageGenerator(std::move(members.messageGenerator)),
      weightFileSelection(members.weightFileSelection) {}

ResolvedModelConfiguration::ResolvedModelConfiguration(const std::filesystem::path& directory)
    : ResolvedModelConfiguration(Members{
          .modelDirectory = directory,
          .tokenizerDirectory = directory,
          .name = modelDirectoryName(directory),
      }) {}

}  // namespace VantrelCommon
