/*
 * Maps parse steps to events along two paths. Analysis and response tokens are streamed at once,
 * each through its own detokenizer, which is flushed and replaced when a frame of its kind closes.
 * Commentary addressed to a recipient produces nothing while it streams; its closed frame carries
 * the whole payload, which routeToolCall decodes and checks. The flag hasEmittedToolCall_ lasts
 * for the router's lifetime, so a router serves one generation, and finish has to be called to get
 * the last held text.
 */
#include "VantrelCommon/tools/channels/HarmonyOutputRouter.h"

#include "VantrelCommon/tools/ToolCallIDs.h"
#include "VantrelCommon/tools/validation/ToolCallValidation.h"
#include "VantrelCommon/tools/values/Characters.h"

namespace VantrelCommon {
namespace {

constexpr std::string_view kFunctionsPrefix = "functions.";

// A final frame counts as response even when it names a recipient, so it cannot become a tool
// call.
bool showsAsResponse(const HarmonyHeader& header) {
  return header.channel == HarmonyChannel::final ||
         (header.channel == HarmonyChannel::commentary && !header.recipient);
}

}  // namespace

HarmonyOutputRouter::HarmonyOutputRouter(std::shared_ptr<const Tokenizer> tokenizer,
                                         std::optional<ToolDefinitions> tools,
                                         ToolCallPolicy toolCallPolicy)
    : allowedToolNames_(allowedToolNames(tools)),
      tools_(std::move(tools)),
      validationPolicy_(toolCallPolicy.validation),
      reasoningDetokenizer_(tokenizer),
      responseDetokenizer_(tokenizer),
      tokenizer_(std::move(tokenizer)) {}

HarmonyOutputRouter::HarmonyOutputRouter(
    std::shared_ptr<const Tokenizer> tokenizer,
    std::optional<std::set<std::string, std::less<>>> allowedToolNames)
    : allowedToolNames_(std::move(allowedToolNames)),
      validationPolicy_(ToolCallValidationPolicy::permissive),
      reasoningDetokenizer_(tokenizer),
      responseDetokenizer_(tokenizer),
      tokenizer_(std::move(tokenizer)) {}

std::optional<std::set<std::string, std::less<>>> HarmonyOutputRouter::allowedToolNames(
    const std::optional<ToolDefinitions>& tools) {
  // Nothing, rather than an empty set, stands for no usable names; routeToolCall then rejects a
  // call as undeclared even if it is otherwise well formed.
  if (!tools || tools->empty()) return std::nullopt;
  std::set<std::string, std::less<>> names;
  for (const auto& tool : *tools) {
    std::optional<std::string> name;
    if (const auto* function = looseEntry(tool, "function")) name = looseString(*function, "name");
    if (!name || name->empty()) name = looseString(tool, "name");
    if (name && !name->empty()) names.insert(std::move(*name));
  }
  if (names.empty()) return std::nullopt;
  return names;
}

std::vector<TokenStreamEvent> HarmonyOutputRouter::route(const HarmonyParseStep& step) {
  switch (step.kind) {
    case HarmonyParseStep::Kind::payload: {
      if (step.header.channel == HarmonyChannel::analysis) {
        reasoningDetokenizer_.append(step.token);
        // The detokenizer may have no text to give yet, for instance when a character is spread
        // over several tokens; what it holds comes out with a later token or the flush.
        const auto text = reasoningDetokenizer_.next();
        if (text && !text->empty()) return {TokenStreamEvent::reasoning(*text)};
      } else if (showsAsResponse(step.header)) {
        responseDetokenizer_.append(step.token);
        const auto text = responseDetokenizer_.next();
        if (text && !text->empty()) return {TokenStreamEvent::response(*text)};
      }
      // Payload of a commentary frame with a recipient ends here as well; its tokens return in the
      // closed frame.
      return {};
    }
    case HarmonyParseStep::Kind::closed: {
      const auto& header = step.frame.header;
      if (header.channel == HarmonyChannel::analysis) return flushReasoning();
      if (showsAsResponse(header)) return flushResponse();
      if (header.channel == HarmonyChannel::commentary) {
        if (auto event = routeToolCall(step.frame)) return {std::move(*event)};
      }
      return {};
    }
    case HarmonyParseStep::Kind::consumed:
      return {};
  }
  return {};
}

std::vector<TokenStreamEvent> HarmonyOutputRouter::finish() {
  auto events = flushReasoning();
  for (auto& event : flushResponse()) events.push_back(std::move(event));
  return events;
}

std::vector<TokenStreamEvent> HarmonyOutputRouter::flushReasoning() {
  const auto rest = reasoningDetokenizer_.flush();
  // A fresh detokenizer keeps the tokens of this frame from influencing how the next frame's text
  // is decoded.
  reasoningDetokenizer_ = NaiveStreamingDetokenizer(tokenizer_);
  if (!rest) return {};
  return {TokenStreamEvent::reasoning(*rest)};
}

std::vector<TokenStreamEvent> HarmonyOutputRouter::flushResponse() {
  const auto rest = responseDetokenizer_.flush();
  responseDetokenizer_ = NaiveStreamingDetokenizer(tokenizer_);
  if (!rest) return {};
  return {TokenStreamEvent::response(*rest)};
}

// Called for commentary frames that showsAsResponse has turned down, so the recipient is set and
// may be dereferenced. The order of the checks decides the reason reported: an unfinished call to
// an undeclared tool is reported as incomplete, not as undeclared.
std::optional<TokenStreamEvent> HarmonyOutputRouter::routeToolCall(const HarmonyFrame& frame) {
  using Reason = RejectedToolCall::Reason;
  const std::string decoded = tokenizer_->decode(frame.payloadTokenIds, false);
  const std::string payload(trimmed(decoded));
  const std::string recipient(trimmed(*frame.header.recipient));
  std::optional<std::string> name;
  const bool isFunction = recipient.starts_with(kFunctionsPrefix);
  // "functions.get_weather" has 21 characters against the prefix's 10 and gives "get_weather"; the
  // bare prefix leaves name unset.
  if (isFunction && recipient.size() > kFunctionsPrefix.size()) {
    name = recipient.substr(kFunctionsPrefix.size());
  }
  // Captures name by reference, so rejections made further down carry the value assigned after
  // this point.
  const auto reject = [&](Reason reason, std::string detail) {
    return TokenStreamEvent::rejectedToolCall(RejectedToolCall::make(
        reason, ToolCallFormat::gptOSS, reason == Reason::missingToolName ? std::nullopt : name,
        std::nullopt, payload, std::move(detail), RejectedToolCall::defaultPreviewByteLimit));
  };
  if (recipient == kFunctionsPrefix) {
    return reject(Reason::missingToolName,
                  "The tool-call payload did not contain a function name.");
  }
  // A call to another namespace is named as written; no declared tool answers it.
  if (!name) name = recipient;
  switch (frame.terminator) {
    case HarmonyTerminator::incomplete:
      return reject(Reason::incompleteOutput,
                    "Generation ended before the tool-call payload was complete.");
    case HarmonyTerminator::end:
    case HarmonyTerminator::returnToken:
      return reject(Reason::malformedSyntax, "The tool-call payload could not be parsed.");
    case HarmonyTerminator::call:
      break;
  }
  // Later calls ended by the call token are dropped without an event. A rejected call does not set
  // the flag, so a valid call after it can still be accepted.
  if (hasEmittedToolCall_) return std::nullopt;
  const auto arguments = readJSONContainer(payload);
  if (!arguments || !arguments->is_object()) {
    return reject(Reason::invalidArguments, "The function arguments were not a JSON object.");
  }
  // A recipient "get_weather" without the prefix is rejected even if a tool of that name is
  // declared.
  if (!isFunction || !allowedToolNames_ || !allowedToolNames_->contains(*name)) {
    return reject(Reason::undeclaredTool,
                  "The function was not present in the supplied tool definitions.");
  }
  auto [call, violation] = checkToolCall(
      ToolCall{ToolCall::Function::fromLooseArguments(*name, *arguments), std::nullopt}, tools_,
      validationPolicy_);
  if (violation) return reject(Reason::invalidArguments, std::move(*violation));
  // Set only once the checks have passed; the id is likewise given to accepted calls alone.
  hasEmittedToolCall_ = true;
  call.id = randomToolCallID();
  return TokenStreamEvent::toolCall(std::move(call));
}

}  // namespace VantrelCommon
