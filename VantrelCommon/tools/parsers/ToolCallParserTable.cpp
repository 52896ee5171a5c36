/*
 * Turns a tool-call format into the parser that reads it, by a switch with one return for each
 * listed format. Some parser classes serve several formats and receive their tags as constructor
 * arguments; others are built without arguments. Callers see only the ToolCallParser interface, so
 * a new format needs a case here, or it ends in the fatal call.
 */
#include "VantrelCommon/tools/parsers/ToolCallParserTable.h"

#include "VantrelCommon/tools/parsers/ATEMToolCallParser.h"
#include "VantrelCommon/tools/parsers/GLM4ToolCallParser.h"
#include "VantrelCommon/tools/parsers/GemmaFunctionParser.h"
#include "VantrelCommon/tools/parsers/JSONToolCallParser.h"
#include "VantrelCommon/tools/parsers/KimiK2ToolCallParser.h"
#include "VantrelCommon/tools/parsers/Llama3ToolCallParser.h"
#include "VantrelCommon/tools/parsers/MiniMaxM2ToolCallParser.h"
#include "VantrelCommon/tools/parsers/MistralToolCallParser.h"
#include "VantrelCommon/tools/parsers/PythonicToolCallParser.h"
#include "VantrelCommon/tools/parsers/Qwen35ToolCallParser.h"
#include "VantrelCommon/tools/parsers/XMLFunctionParser.h"
#include "runtime/Fatal.h"

namespace VantrelCommon {

std::shared_ptr<const ToolCallParser> createParser(ToolCallFormat format) {
  switch (format) {
    case ToolCallFormat::json:
      return std::make_shared<JSONToolCallParser>("<tool_call>", "</tool_call>", true);
    case ToolCallFormat::lfm2:
      return std::make_shared<PythonicToolCallParser>("<|tool_call_start|>", "<|tool_call_end|>");
    case ToolCallFormat::xmlFunction:
      // The json, xmlFunction, qwen35 and gptOSS formats share these two tags, so the tag alone
      // does not tell which parser a text needs.
      return std::make_shared<XMLFunctionParser>("<tool_call>", "</tool_call>");
    case ToolCallFormat::qwen35:
      return std::make_shared<Qwen35ToolCallParser>("<tool_call>", "</tool_call>");
    case ToolCallFormat::glm4:
      return std::make_shared<GLM4ToolCallParser>();
    case ToolCallFormat::gemma:
      return std::make_shared<GemmaFunctionParser>("<start_function_call>", "<end_function_call>",
                                                   "<escape>");
    case ToolCallFormat::gemma4:
      // Same class as for gemma; only the three delimiter strings differ.
      return std::make_shared<GemmaFunctionParser>("<|tool_call>", "<tool_call|>", "<|\"|>");
    case ToolCallFormat::kimiK2:
      return std::make_shared<KimiK2ToolCallParser>();
    case ToolCallFormat::minimaxM2:
      return std::make_shared<MiniMaxM2ToolCallParser>();
    case ToolCallFormat::atem:
      return std::make_shared<ATEMToolCallParser>();
    case ToolCallFormat::mistral:
      return std::make_shared<MistralToolCallParser>();
    case ToolCallFormat::llama3:
      return std::make_shared<Llama3ToolCallParser>();
    case ToolCallFormat::gptOSS:
      // Differs from the json case in the last argument alone.
      return std::make_shared<JSONToolCallParser>("<tool_call>", "</tool_call>", false);
  }
  // Every case returns, so only a value that matches none of them gets here. No return statement
  // follows, so the call must not come back.
  runtime::fatal("unknown tool-call format");
}

}  // namespace VantrelCommon
