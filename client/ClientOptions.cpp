/*
 * Turns the command-line words into one ClientOptions in a single left-to-right pass. An option
 * that takes a value pulls the next word through a local helper, and numeric ones pass it on to
 * parseCount. When an option is repeated, the later value wins. Checks that need the whole line,
 * such as the required options, run after the loop. Bad input is reported by throwing UsageError.
 */
#include "client/ClientOptions.h"

#include <charconv>
#include <filesystem>

namespace client {

const char* const kUsage =
    "usage: orlet-llm --model DIR --user TEXT [--system TEXT] [--language TAG]\n"
    "                 [--schema FILE] [--max-output-tokens N] [--max-prompt-tokens N]\n"
    "                 [--prefill-step N] [--memory-limit BYTES] [--json] [--no-progress]\n"
    "       orlet-llm shutdown\n"
    "       orlet-llm --raw FILE\n";

namespace {

std::int64_t parseCount(const std::string& option, const std::string& text) {
  std::int64_t value = 0;
  const auto* end = text.data() + text.size();
  const auto [ptr, error] = std::from_chars(text.data(), end, value);
  // Reading must end exactly at the end of the text: "12x" stops at the x and is refused, as are
  // an empty text, "-1" and a number too large for 64 bits.
  if (error != std::errc() || ptr != end || value < 0) {
    throw UsageError(option + " needs a non-negative integer, not \"" + text + "\"");
  }
  return value;
}

}  // namespace

ClientOptions parseOptions(const std::vector<std::string>& arguments) {
  ClientOptions options;
  bool haveModel = false;
  bool haveUser = false;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    // Steps i onto the value, so the loop's own increment then passes it. The next word is taken
    // as it is, even one that begins with dashes.
    auto value = [&]() -> const std::string& {
      if (i + 1 >= arguments.size()) throw UsageError(argument + " needs a value");
      return arguments[++i];
    };
    // Only as the first word is this the command; later, unless taken as an option's value, it
    // ends as an unknown argument.
    if (argument == "shutdown" && i == 0) {
      options.mode = ClientOptions::Mode::shutdown;
    } else if (argument == "--help" || argument == "-h") {
      options.mode = ClientOptions::Mode::help;
    } else if (argument == "--raw") {
      options.mode = ClientOptions::Mode::raw;
      options.rawFile = value();
    } else if (argument == "--model") {
      // The service may have been started from another directory: it gets the folder from here.
      const std::filesystem::path folder = value();
      // From /home/u, "models/a" becomes /home/u/models/a; an empty value stays empty instead of
      // turning into the current directory.
      options.modelDirectory = folder.is_relative() && !folder.empty()
                                   ? (std::filesystem::current_path() / folder).string()
                                   : folder.string();
      haveModel = true;
    } else if (argument == "--system") {
      options.systemPrompt = value();
    } else if (argument == "--user") {
      options.userPrompt = value();
      haveUser = true;
    } else if (argument == "--language") {
      options.language = value();
    } else if (argument == "--schema") {
      options.schemaFile = value();
    } else if (argument == "--max-output-tokens") {
      options.maxOutputTokens = parseCount(argument, value());
    } else if (argument == "--max-prompt-tokens") {
      options.maxPromptTokens = parseCount(argument, value());
    } else if (argument == "--prefill-step") {
      options.prefillStepSize = parseCount(argument, value());
    } else if (argument == "--memory-limit") {
      options.memoryLimitBytes = parseCount(argument, value());
    } else if (argument == "--json") {
      options.printJSON = true;
    } else if (argument == "--no-progress") {
      options.showProgress = false;
    } else {
      throw UsageError("unknown argument \"" + argument + "\"");
    }
  }
  if (options.mode == ClientOptions::Mode::shutdown && arguments.size() != 1) {
    throw UsageError("shutdown takes no options");
  }
  if (options.mode == ClientOptions::Mode::generate && (!haveModel || !haveUser)) {
    throw UsageError("--model and --user are required");
  }
  return options;
}

}  // namespace client
