#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>

namespace jinja {

// Base of every error the template engine throws. what() is the message text;
// line() is the 1-based template line the error belongs to (0 when unknown).
class TemplateError : public std::runtime_error {
 public:
  TemplateError(const std::string& message, std::size_t line)
      : std::runtime_error(message), line_(line) {}
  std::size_t line() const noexcept { return line_; }

 private:
  std::size_t line_;
};

// The template text does not parse.
class TemplateSyntaxError : public TemplateError {
 public:
  using TemplateError::TemplateError;
};

// Rendering failed: undefined access, bad operand types, unsafe access, a
// sandbox limit (recursion, loop iterations, work, output size) was reached.
class TemplateRuntimeError : public TemplateError {
 public:
  using TemplateError::TemplateError;
};

// The template called raise_exception(message); what() is that message.
class RaisedException : public TemplateError {
 public:
  using TemplateError::TemplateError;
};

// The render was cancelled through RenderOptions::stopToken.
class RenderCancelled : public TemplateError {
 public:
  using TemplateError::TemplateError;
};

}  // namespace jinja
