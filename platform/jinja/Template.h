#pragma once

// A sandboxed Jinja template engine for the chat templates of Hugging Face
// model folders. It renders as Python's jinja2 does in the environment the
// Hugging Face tokenizers use: an immutable sandbox with trim_blocks and
// lstrip_blocks on, loop controls, raise_exception, strftime_now, and tojson
// with json.dumps semantics. It has no file, environment or process access.

#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "jinja/RenderOptions.h"
#include "jinja/TemplateError.h"

namespace jinja {

namespace detail {
struct Program;
}

// A parsed template: immutable, cheap to copy, render() may be called
// concurrently from any thread.
class Template {
 public:
  // Throws TemplateSyntaxError carrying the line of the fault.
  static Template parse(std::string_view source);

  // Renders with the context's top-level keys as variables (for chat
  // templates: messages, tools, add_generation_prompt, bos_token, ...).
  // A context that is not an object (e.g. null) gives no variables.
  // Throws TemplateRuntimeError or RaisedException.
  std::string render(const nlohmann::ordered_json& context,
                     const RenderOptions& options = {}) const;

 private:
  explicit Template(std::shared_ptr<const detail::Program> program);
  std::shared_ptr<const detail::Program> program_;
};

}  // namespace jinja
