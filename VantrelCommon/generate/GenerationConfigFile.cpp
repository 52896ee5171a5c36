/*
 * Turns JSON into end-of-sequence ids and stop strings, writes them back, and folds them into sets
 * the caller owns. read() goes from the file through the parser to decode(), where a field of the
 * wrong type costs only that field, while an exception leaving decode() makes read() log it and
 * drop the whole file.
 */
#include "VantrelCommon/generate/GenerationConfigFile.h"

#include <exception>
#include <string_view>
#include <vector>

#include "VantrelCommon/generate/EncodingConveniences.h"
#include "VantrelCommon/load/ModelFactoryError.h"
#include "json/Decoder.h"
#include "json/Encoder.h"
#include "logging/Logger.h"

namespace VantrelCommon {
namespace {

const logging::Logger& log() {
  static const logging::Logger instance("Vantrel", "generation-config");
  return instance;
}

// A list of strings, else one string, else nothing.
std::set<std::string> lenientStrings(const json::KeyedContainer& container, std::string_view key) {
  // Each shape is tried in turn: a mismatch throws, and the empty handler falls through to the
  // next attempt.
  const auto decoder = container.decoderIfPresent(key);
  if (!decoder) return {};
  try {
    const auto list = decoder->decode<std::vector<std::string>>();
    return {list.begin(), list.end()};
  } catch (const json::DecodingError&) {
  }
  try {
    return {decoder->decode<std::string>()};
  } catch (const json::DecodingError&) {
  }
  return {};
}

}  // namespace

GenerationConfigFile GenerationConfigFile::decode(const json::Decoder& decoder) {
  return decode(decoder, "generation_config.json");
}

GenerationConfigFile GenerationConfigFile::decode(const json::Decoder& decoder,
                                                  std::string_view source) {
  // Kept outside the try below, so its error reaches the caller instead of being logged as a bad
  // field.
  const auto container = decoder.container();
  GenerationConfigFile file;
  try {
    file.eosTokenIds = container.optional<IntOrIntArray>("eos_token_id");
  } catch (const json::DecodingError& error) {
    log().error("Ignoring \"eos_token_id\" of {}: {}", logging::pub(source),
                logging::pub(error.summary()));
  }
  // Both keys add to one set: "stop_strings": ["a", "b"] with "stop": "b" gives "a" and "b" once
  // each.
  for (const char* key : {"stop_strings", "stop"}) {
    file.stopStrings.merge(lenientStrings(container, key));
  }
  return file;
}

void GenerationConfigFile::encode(json::Encoder& encoder) const {
  if (eosTokenIds) encoder.encode("eos_token_id", *eosTokenIds);
  if (!stopStrings.empty()) {
    encoder.encode("stop_strings",
                   std::vector<std::string>(stopStrings.begin(), stopStrings.end()));
  }
}

std::optional<GenerationConfigFile> GenerationConfigFile::read(
    const std::filesystem::path& modelDirectory) {
  const auto path = modelDirectory / "generation_config.json";
  // With an error code, exists() returns false on failure instead of throwing, so a path that
  // cannot be examined counts as missing and is not logged.
  std::error_code missing;
  if (!std::filesystem::exists(path, missing)) return std::nullopt;
  try {
    const auto document = json::Document::parse(json::readFile(path, json::ParseLimits{}.maxBytes),
                                                JSONDecoder::json5().options);
    return decode(document.decoder(), path.string());
  } catch (const std::exception& error) {
    log().error("Ignoring {}: {}", logging::pub(path.string()),
                logging::pub(decodingErrorSummary(error)));
    return std::nullopt;
  }
}

void GenerationConfigFile::merge(std::set<std::int64_t>& eosTokenIds,
                                 std::set<std::string>& stopStrings) const {
  // `this->` is needed because the parameters hide the fields. With ids {1, 2} and a file holding
  // 3, the result is {3}; an absent field leaves {1, 2}, while a present but empty list clears
  // them.
  if (this->eosTokenIds) {
    eosTokenIds =
        std::set<std::int64_t>(this->eosTokenIds->values.begin(), this->eosTokenIds->values.end());
  }
  stopStrings.insert(this->stopStrings.begin(), this->stopStrings.end());
}

}  // namespace VantrelCommon
