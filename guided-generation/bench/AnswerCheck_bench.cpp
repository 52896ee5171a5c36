// The check of a finished guided answer against its schema, once per request: a 2 KB invoice
// with twenty line items under a schema of references, patterns, enums, lengths and bounds. A
// request that writes 2 KB takes some 600 tokens, seconds on any model, so the check's goal is
// to stay under a hundredth of that.
#include <benchmark/benchmark.h>

#include <string>

#include "guided-generation/AnswerCheck.h"

namespace {

constexpr const char* kSchema = R"({
  "$defs": {"item": {"type": "object", "properties": {
      "sku": {"type": "string", "pattern": "^[A-Z]{2}-[0-9]{4}$"},
      "description": {"type": "string", "minLength": 1, "maxLength": 40},
      "quantity": {"type": "integer", "minimum": 1, "maximum": 999},
      "unitPrice": {"type": "number", "exclusiveMinimum": 0, "maximum": 100000},
      "category": {"enum": ["tools", "garden", "kitchen", "office"]}},
    "required": ["sku", "description", "quantity", "unitPrice", "category"],
    "additionalProperties": false}},
  "type": "object",
  "properties": {
    "invoice": {"type": "string", "pattern": "^INV-[0-9]{6}$"},
    "customer": {"type": "object", "properties": {
        "name": {"type": "string", "maxLength": 60},
        "email": {"type": "string", "format": "email"}},
      "required": ["name"], "additionalProperties": false},
    "paid": {"type": "boolean"},
    "items": {"type": "array", "items": {"$ref": "#/$defs/item"}, "minItems": 1, "maxItems": 50}},
  "required": ["invoice", "customer", "paid", "items"],
  "additionalProperties": false})";

std::string answer() {
  std::string text = R"({"invoice": "INV-004217", "customer": {"name": "Ada Lovelace", "email": )"
                     R"("ada@example.com"}, "paid": false, "items": [)";
  for (int i = 0; i < 20; ++i) {
    if (i > 0) text += ", ";
    text += R"({"sku": "AB-)" + std::to_string(1000 + i) +
            R"(", "description": "Steel garden shovel, long handle", "quantity": )" +
            std::to_string(i + 1) + R"(, "unitPrice": 12.75, "category": "garden"})";
  }
  return text + "]}";
}

void BM_AnswerCheck(benchmark::State& state) {
  const auto schema = VantrelCommon::LooseValue::parse(kSchema);
  const std::string text = answer();
  if (GuidedGeneration::answerViolation(text, schema)) {
    return state.SkipWithError("the answer is no document of its schema");
  }
  for (auto _ : state) benchmark::DoNotOptimize(GuidedGeneration::answerViolation(text, schema));
  state.counters["answerBytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_AnswerCheck)->Unit(benchmark::kMicrosecond);

}  // namespace
