#pragma once

// The file-system steps of a conversion: the checks that the source can be converted and that
// the output cannot damage it, the staging directory a conversion writes into and its move into
// place, and the copy of the configuration, tokenizer files, chat templates and small scripts
// that belong next to the weights. Directory listings are the immediate entries, hidden files
// skipped. Errors are ModelConversionError or the file system's own (std::filesystem_error).

#include <filesystem>
#include <optional>
#include <string_view>

#include "runtime/WriterTemporaries.h"

namespace VantrelCommon {

// Throws sourceAlreadyQuantized when a .safetensors file holds a tensor named "*.scales",
// unsupportedPyTorchWeights when there are only .bin files, noSafetensorsFiles when neither.
void validateConvertibleWeights(const std::filesystem::path& modelDirectory);

// Whether config.json's bytes name "quantization" or "quantization_config" (null included);
// false for text that is not a JSON5 object.
bool sourceConfigurationIsQuantized(std::string_view configuration);

// Whether the file's header names a tensor ending in ".scales". Reads only the header; a header
// that is truncated, not JSON, or longer than 100 MiB counts as not quantized. Throws when the
// file cannot be opened or read.
bool safetensorsFileContainsQuantizedWeights(const std::filesystem::path& file);

// Throws sourceAlreadyQuantized when the directory's config.json names a quantization; a
// missing or unreadable file is not an error here.
void validateSourceConfigurationForModelConversion(const std::filesystem::path& directory);

// Throws outputDirectoryMatchesSource when the output, with symbolic links resolved, is the
// model or tokenizer directory, lies inside one or contains one.
void validateModelConversionOutputDirectory(
    const std::filesystem::path& output, const std::filesystem::path& modelDirectory,
    const std::optional<std::filesystem::path>& tokenizerDirectory);

// Throws outputDirectoryExists when something is at the output path and overwrite is off.
// Otherwise creates the output's parent directories, clears away what conversions to this output
// that were killed midway left beside it (their hold on it is gone; an earlier output they had set
// aside becomes the output again when there is none), and returns a new, empty staging directory
// beside the output with the mode a directory of the caller gets (0777 less the umask), held
// until the returned object goes: the conversion fills it and commitModelConversionOutput moves
// it into place; an existing output stays untouched until then.
runtime::HeldWriterTemporary prepareOutputDirectoryForModelConversion(
    const std::filesystem::path& output, bool overwriteExistingOutput);

// Moves the complete staging directory to the output path. An existing output (allowed only with
// overwrite) is set aside first and removed once the new one is in place; when the move fails it
// is put back.
void commitModelConversionOutput(const std::filesystem::path& staging,
                                 const std::filesystem::path& output, bool overwriteExistingOutput);

// Copies the sidecar files (json, jsonl, jinja, txt, model, tiktoken, py; no weights, no weight
// index, no directories) of the model directory, then those of a distinct tokenizer directory
// except its config.json, which replace same-named ones.
void copyModelConversionFiles(const std::filesystem::path& modelDirectory,
                              const std::optional<std::filesystem::path>& tokenizerDirectory,
                              const std::filesystem::path& output);

// Deletes the directory's .safetensors files and weight index; nothing when it does not exist.
void removeExistingModelWeights(const std::filesystem::path& directory);

}  // namespace VantrelCommon
