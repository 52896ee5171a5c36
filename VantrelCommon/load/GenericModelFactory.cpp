/*
 * Settles the model directory first, then the tokenizer directory, and passes both to the
 * configuration. Each source is either a local directory, taken as it is, or a repository, fetched
 * through the downloader one after the other; an exception from a fetch leaves the function at
 * once.
 */
#include "VantrelCommon/load/GenericModelFactory.h"

#include "VantrelCommon/load/DownloadPatterns.h"

namespace VantrelCommon {

ResolvedModelConfiguration resolve(const ModelConfiguration& configuration,
                                   const Downloader& downloader, bool useLatest,
                                   const DownloadProgressHandler& progressHandler,
                                   std::stop_token stop) {
  std::filesystem::path modelDirectory;
  if (auto directory = configuration.id.directoryPath()) {
    modelDirectory = *directory;
  } else {
    const auto& repository = *configuration.id.repository();
    modelDirectory = downloader.fetch(repository.id, repository.revision, modelDownloadPatterns(),
                                      useLatest, progressHandler, stop);
  }
  // The fallback when the configuration names no tokenizer source; a fetched model directory can
  // serve because the model patterns include the tokenizer ones.
  std::filesystem::path tokenizerDirectory = modelDirectory;
  if (const auto& source = configuration.tokenizerSource()) {
    if (auto directory = source->directoryPath()) {
      tokenizerDirectory = *directory;
    } else {
      const auto& repository = *source->repository();
      tokenizerDirectory = downloader.fetch(
          repository.id, repository.revision, tokenizerDownloadPatterns(), useLatest,
          [](const DownloadProgress&) {}, stop);
    }
  }
  return configuration.resolved(modelDirectory, tokenizerDirectory);
}

}  // namespace VantrelCommon
