/*
 * Models a progress report as a request id plus one of three stages, each carrying just the
 * numbers that belong to it. The factories build a stage, and decoding uses them too, so a stage
 * read from JSON has the same form as one made in code.
 */
#pragma once

#include <cstdint>
#include <variant>

#include "json/Decoder.h"
#include "json/Encoder.h"
#include "uuid/UUID.h"

namespace service {

// A progress report of a running request.
struct OrletLLMProgress {
  // The stage a request is in; travels as a single-key object ({"writing":{"tokens":16}}).
  struct Stage {
    struct LoadingModel {
      friend bool operator==(const LoadingModel&, const LoadingModel&) = default;
    };
    struct Reading {
      std::int64_t processed = 0;
      std::int64_t total = 0;
      friend bool operator==(const Reading&, const Reading&) = default;
    };
    struct Writing {
      std::int64_t tokens = 0;
      friend bool operator==(const Writing&, const Writing&) = default;
    };

    // A default-constructed Stage holds LoadingModel, the first alternative, so reordering the
    // list changes that default.
    std::variant<LoadingModel, Reading, Writing> value;

    static Stage loadingModel() { return {LoadingModel{}}; }
    static Stage reading(std::int64_t processed, std::int64_t total) {
      return {Reading{processed, total}};
    }
    static Stage writing(std::int64_t tokens) { return {Writing{tokens}}; }

    static constexpr std::string_view kTypeName = "Stage";
    static Stage decode(const json::Decoder& decoder);

    // Compares the case first, then its payload: reading(0, 0) never equals writing(0).
    friend bool operator==(const Stage&, const Stage&) = default;
  };

  uuid::UUID id;
  Stage stage;

  static constexpr std::string_view kTypeName = "OrletLLMProgress";
  void encode(json::Encoder& encoder) const;
  static OrletLLMProgress decode(const json::Decoder& decoder);

  friend bool operator==(const OrletLLMProgress&, const OrletLLMProgress&) = default;
};

}  // namespace service

// Stage has no encode member; this specialization supplies its single-key form when a report
// encodes its "stage" field.
template <>
struct json::Encoding<service::OrletLLMProgress::Stage> {
  static nlohmann::ordered_json encode(const service::OrletLLMProgress::Stage& stage);
};
