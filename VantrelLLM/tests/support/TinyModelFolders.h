#pragma once

// Complete model folders for the factory tests: a copy of a tiny decoder fixture with a
// word-level tokenizer, in a temporary folder.

#include <filesystem>
#include <string>

#include "support/TinyDecoders.h"
#include "test-support/TempFolder.h"

namespace llmtest {

// tokenizer.json of the words "hello", "world", "<unk>", "</s>" (ids 0 to 3).
inline constexpr const char* kWordTokenizer = R"({
  "version": "1.0", "truncation": null, "padding": null,
  "added_tokens": [{"id": 3, "content": "</s>", "single_word": false, "lstrip": false,
                    "rstrip": false, "normalized": false, "special": true}],
  "normalizer": null, "pre_tokenizer": {"type": "Whitespace"}, "post_processor": null,
  "decoder": null,
  "model": {"type": "WordLevel", "vocab": {"hello": 0, "world": 1, "<unk>": 2, "</s>": 3},
            "unk_token": "<unk>"}})";

// A template that renders each message's content and refuses system messages.
inline constexpr const char* kNoSystemTemplate =
    "{% for m in messages %}{% if m.role == 'system' %}{{ raise_exception('no system') }}"
    "{% endif %}{{ m.content }} {% endfor %}";

// <root>/org/<fixture>: the fixture's config.json and weights, the word tokenizer, and a
// tokenizer_config.json with the chat template when one is given.
inline std::filesystem::path writeModelFolder(const test_support::TempFolder& root,
                                              const std::string& fixture,
                                              const std::string& chatTemplate = "") {
  namespace fs = std::filesystem;
  const auto folder = root.path() / "org" / fixture;
  fs::create_directories(folder);
  for (const char* file : {"config.json", "model.safetensors"}) {
    fs::copy_file(tinyFolder(fixture) / file, folder / file);
  }
  auto write = [&](const std::string& name, const std::string& text) {
    std::ofstream(folder / name, std::ios::binary) << text;
  };
  write("tokenizer.json", kWordTokenizer);
  nlohmann::json config = {{"eos_token", "</s>"}, {"unk_token", "<unk>"}};
  if (!chatTemplate.empty()) config["chat_template"] = chatTemplate;
  write("tokenizer_config.json", config.dump());
  return folder;
}

}  // namespace llmtest
