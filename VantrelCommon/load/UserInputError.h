/*
 * Defines one exception type for several failures, told apart by a kind that callers can branch on
 * without reading the text. Errors are made through the static functions, which pair each kind
 * with its message.
 */
#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>

namespace VantrelCommon {

// The failures of the media conversions and of the stand-in input processor.
class UserInputError : public std::runtime_error {
 public:
  enum class Kind { unableToLoad, arrayError, noAudioData, notImplemented };

  static UserInputError unableToLoad(const std::filesystem::path& url) {
    return UserInputError(Kind::unableToLoad,
                          "Unable to load image from URL: " + url.string() + ".");
  }
  static UserInputError arrayError(const std::string& text) {
    return UserInputError(Kind::arrayError, "Error processing image array: " + text + ".");
  }
  static UserInputError noAudioData(const std::filesystem::path& url) {
    return UserInputError(Kind::noAudioData, "No audio data in file: " + url.string());
  }
  static UserInputError notImplemented() {
    return UserInputError(Kind::notImplemented, "This functionality is not implemented.");
  }

  Kind kind() const { return kind_; }

 private:
  // Private, so that outside code cannot combine a kind with a text that does not belong to it.
  UserInputError(Kind kind, const std::string& description)
      : std::runtime_error(description), kind_(kind) {}
  Kind kind_;
};

}  // namespace VantrelCommon
