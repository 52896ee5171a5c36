// The streaming entry points and their token loop, over a scripted fake model: how streams end,
// what is counted, stop strings and stop tokens, characters split over tokens, cancellation, and
// the wired-memory ticket.
#include "VantrelCommon/generate/GenerationTask.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "VantrelCommon/cache/KVCacheSimple.h"
#include "VantrelCommon/generate/Evaluate.h"
#include "VantrelCommon/generate/stream/StandardTokenStreamDecoder.h"
#include "VantrelCommon/generate/tests/support/ScriptedGeneration.h"
#include "VantrelCommon/generate/tests/support/StepGate.h"
#include "test-support/ThreadLimit.h"

// LeakSanitizer's check at exit runs on a thread of its own, which a child out of threads cannot
// start: such a child turns the check off before it exits (the hook is LeakSanitizer's).
static std::atomic<bool> leakCheckOff{false};
extern "C" int __lsan_is_turned_off() {
  return leakCheckOff.load() ? 1 : 0;
}

namespace VantrelCommon {
namespace {

namespace mx = mlx::core;
using test_support::PieceTokenizer;

constexpr std::int64_t kEnd = 256;  // "</s>", the tokenizer's end token
constexpr std::int64_t kEot = 257;  // "<|eot|>"
constexpr int kVocabulary = 258;
const GenerateParameters kGreedy{.temperature = 0};

std::shared_ptr<PieceTokenizer> tokenizer() {
  return std::make_shared<PieceTokenizer>(std::vector<std::string>{"</s>", "<|eot|>"}, "</s>");
}

// The text of a stream's chunks, and its completion record (which must be last).
struct Outcome {
  std::string text;
  std::vector<std::string> chunks;
  std::optional<GenerateCompletionInfo> info;
  std::vector<ToolCall> toolCalls;
};

Outcome read(GenerationStream<Generation>& stream) {
  Outcome outcome;
  for (const auto& element : stream.collect()) {
    EXPECT_FALSE(outcome.info) << "an element after the completion record";
    if (auto chunk = element.chunk()) {
      outcome.text += *chunk;
      outcome.chunks.push_back(*chunk);
    }
    if (auto call = element.toolCall()) outcome.toolCalls.push_back(*call);
    if (auto info = element.info()) outcome.info = info;
  }
  return outcome;
}

std::vector<std::int64_t> script(std::string_view text, std::vector<std::int64_t> after = {kEnd}) {
  auto ids = tokenizer()->encode(text, false);
  ids.insert(ids.end(), after.begin(), after.end());
  return ids;
}

Outcome run(std::vector<std::int64_t> tokens,
            ModelConfiguration configuration = ModelConfiguration::fromDirectory("/m/scripted"),
            GenerateParameters parameters = kGreedy) {
  auto context =
      test_support::scriptedContext(test_support::scriptedModel(std::move(tokens), kVocabulary),
                                    tokenizer(), std::move(configuration));
  auto stream =
      generate(test_support::scriptedPrompt(), std::nullopt, std::nullopt, parameters, context);
  return read(stream);
}

TEST(GenerationTaskTest, TextAndCompletionRecord) {
  const auto outcome = run(script("Hello, world"));
  EXPECT_EQ(outcome.text, "Hello, world");
  ASSERT_TRUE(outcome.info);
  EXPECT_EQ(outcome.info->stopReason, GenerateStopReason::stop);
  EXPECT_EQ(outcome.info->generationTokenCount, 12);  // the end token is not counted
  EXPECT_EQ(outcome.info->promptTokenCount, 3);
  EXPECT_EQ(outcome.info->cachedPromptTokenCount, 0);
  EXPECT_GT(outcome.info->promptTime, 0);
  EXPECT_GE(outcome.info->generateTime, 0);
}

TEST(GenerationTaskTest, AnEndTokenAtOnceStreamsOnlyTheRecord) {
  const auto outcome = run({kEnd});
  EXPECT_TRUE(outcome.chunks.empty());
  ASSERT_TRUE(outcome.info);
  EXPECT_EQ(outcome.info->stopReason, GenerateStopReason::stop);
  EXPECT_EQ(outcome.info->generationTokenCount, 0);
}

TEST(GenerationTaskTest, TheTokenBudgetEndsWithLength) {
  GenerateParameters limited = kGreedy;
  limited.maxTokens = 4;
  const auto outcome = run(script("abcdefgh"), ModelConfiguration::fromDirectory("/m"), limited);
  EXPECT_EQ(outcome.text, "abcd");
  EXPECT_EQ(outcome.info->stopReason, GenerateStopReason::length);
  EXPECT_EQ(outcome.info->generationTokenCount, 4);
}

TEST(GenerationTaskTest, EndTokensOfTheConfigurationAndTheTokenizer) {
  // The configuration's ids and its extra end-token texts end the stream; the tokenizer's own end
  // token too.
  const auto byId = run(script("ab", {'!', 'c', kEnd}),
                        ModelConfiguration::fromDirectory("/m", {.eosTokenIds = {'!'}}));
  EXPECT_EQ(byId.text, "ab");
  EXPECT_EQ(byId.info->generationTokenCount, 2);
  const auto byText =
      run(script("ab", {kEot, 'c', kEnd}),
          ModelConfiguration::fromDirectory("/m", {.extraEOSTokens = {"<|eot|>", "<|unknown|>"},
                                                   .stopStrings = std::set<std::string>{}}));
  EXPECT_EQ(byText.text, "ab");
  EXPECT_EQ(byText.info->stopReason, GenerateStopReason::stop);
}

TEST(GenerationTaskTest, ExtraEndTokenTextsAreStopStringsToo) {
  // Without stop strings of its own the configuration's extra end tokens serve as stop strings:
  // written out byte by byte, "<|eot|>" is not the end token but still ends the answer.
  std::vector<std::int64_t> tokens{'a', 'b'};
  for (char c : std::string("<|eot|>cd")) tokens.push_back(c);
  tokens.push_back(kEnd);
  const auto outcome =
      run(tokens, ModelConfiguration::fromDirectory("/m", {.extraEOSTokens = {"<|eot|>"}}));
  EXPECT_EQ(outcome.text, "ab");
  EXPECT_EQ(outcome.info->stopReason, GenerateStopReason::stop);
  EXPECT_EQ(outcome.info->generationTokenCount, 2 + 7);  // the tokens read until the stop string
}

TEST(GenerationTaskTest, StopStringsEndTheAnswer) {
  const auto configuration = ModelConfiguration::fromDirectory(
      "/m", {.stopStrings = std::set<std::string>{"<stop>", "", "STOP"}});
  const auto outcome = run(script("abc<stop>def"), configuration);
  EXPECT_EQ(outcome.text, "abc");
  EXPECT_EQ(outcome.info->stopReason, GenerateStopReason::stop);
  // A stop string cut off by the end of the stream is text.
  EXPECT_EQ(run(script("end ST"), configuration).text, "end ST");
}

TEST(GenerationTaskTest, TheDecoderGetsTheStopStringsInOrder) {
  const auto configuration = ModelConfiguration::fromDirectory(
      "/m", {.stopStrings = std::set<std::string>{"a", "", "abc", "ab", "zz"}});
  const auto decoder = makeGenerationDecoder(configuration, tokenizer(), std::nullopt, {});
  const auto* standard = dynamic_cast<const StandardTokenStreamDecoder*>(decoder.get());
  ASSERT_NE(standard, nullptr);
  EXPECT_EQ(standard->stopStringFilter().stopStrings(),
            (std::vector<std::string>{"abc", "ab", "zz", "a"}));
  EXPECT_EQ(standard->toolCallProcessor().format(), ToolCallFormat::json);
}

TEST(GenerationTaskTest, ACharacterSplitOverTwoTokensArrivesWhole) {
  // "é" is C3 A9, one byte per token; a stream cut inside "€" keeps what it has.
  GenerateParameters limited = kGreedy;
  limited.maxTokens = 8;
  const auto cut = run({'c', 'a', 'f', 0xC3, 0xA9, '!', 0xE2, 0x82},
                       ModelConfiguration::fromDirectory("/m"), limited);
  EXPECT_EQ(cut.chunks, (std::vector<std::string>{"c", "a", "f", "\xC3\xA9", "!", "\xEF\xBF\xBD"}));
  EXPECT_EQ(cut.info->generationTokenCount, 8);
}

TEST(GenerationTaskTest, ToolCallsArriveAsElements) {
  const auto outcome = run(
      script(R"(Sure. <tool_call>{"name": "weather", "arguments": {"city": "Oslo"}}</tool_call>)"));
  EXPECT_EQ(outcome.text, "Sure. ");
  ASSERT_EQ(outcome.toolCalls.size(), 1u);
  EXPECT_EQ(outcome.toolCalls[0].function.name, "weather");
  EXPECT_EQ(outcome.info->rejectedToolCallCount, 0);
}

TEST(GenerationTaskTest, SetUpErrorsAreThrownBeforeTheModelRuns) {
  auto model = test_support::scriptedModel({kEnd}, kVocabulary);
  const auto context = test_support::scriptedContext(model, tokenizer());
  const auto refusing = GenerationComponents{}.appendingParameterValidator(
      [](const GenerateParameters&) { throw std::invalid_argument("no"); });
  EXPECT_THROW(generate(test_support::scriptedPrompt(), std::nullopt, std::nullopt, kGreedy,
                        context, refusing),
               std::invalid_argument);
  EXPECT_TRUE(model->stepLengths.empty());
}

TEST(GenerationTaskTest, AReusedCacheContinuesAtItsPosition) {
  auto model = test_support::scriptedModel(script("ok"), kVocabulary, 100 + 3);
  const auto context = test_support::scriptedContext(model, tokenizer());
  KVCacheList cache = model->newCache(std::nullopt);
  const mx::array kv = mx::zeros({1, 1, 100, 2});
  cache[0]->update(kv, kv);
  auto stream = generate(test_support::scriptedPrompt(), cache, std::nullopt, kGreedy, context);
  const auto outcome = read(stream);
  EXPECT_EQ(outcome.info->generationTokenCount, 2);
  EXPECT_EQ(outcome.text, "ok");
  // 100 cached, 3 prompt tokens, then "o", "k" and the end token written.
  EXPECT_EQ(cache[0]->offset(), 100 + 3 + 3);
}

TEST(GenerationTaskTest, TheGivenIteratorFormsUseNoTools) {
  const auto tok = tokenizer();
  auto model = test_support::scriptedModel(script("hi"), kVocabulary);
  const auto context = test_support::scriptedContext(model, tok);
  TokenIterator iterator(test_support::scriptedPrompt(), model, std::nullopt, std::nullopt,
                         kGreedy);
  auto stream = generate(test_support::scriptedPrompt(), context, std::move(iterator));
  const auto outcome = read(stream);
  EXPECT_EQ(outcome.text, "hi");
  EXPECT_EQ(outcome.info->promptTokenCount, 3);

  TokenIterator tokens(test_support::scriptedPrompt(),
                       test_support::scriptedModel(script("xy"), kVocabulary), std::nullopt,
                       std::nullopt, kGreedy);
  auto task = generateTokenTask(7, context.configuration, tok, std::move(tokens), true);
  std::vector<std::int64_t> ids;
  std::optional<GenerateCompletionInfo> info;
  for (const auto& element : task.stream.collect()) {
    if (auto id = element.token()) ids.push_back(*id);
    if (auto last = element.info()) info = last;
  }
  EXPECT_EQ(ids, (std::vector<std::int64_t>{'x', 'y', kEnd}));  // the stop token included
  EXPECT_EQ(info->generationTokenCount, 3);
  EXPECT_EQ(info->promptTokenCount, 7);
  task.task.wait();
  EXPECT_TRUE(task.task.isDone());
}

// A decoder that only names stop tokens, for the raw loop.
class StopTokenDecoder : public TokenStreamDecoder {
 public:
  StopTokenDecoder(std::unordered_set<std::int64_t> stops, bool receives)
      : stops_(std::move(stops)), receives_(receives) {}
  std::unordered_set<std::int64_t> additionalStopTokenIDs() const override { return stops_; }
  bool receivesStopTokens() const override { return receives_; }
  bool consume(std::int64_t, const TokenStreamEventSink&) override { return true; }
  bool finish(const TokenStreamEventSink&) override { return true; }

 private:
  std::unordered_set<std::int64_t> stops_;
  bool receives_;
};

struct TokenOutcome {
  std::vector<std::int64_t> ids;
  std::optional<GenerateCompletionInfo> info;
};

TokenOutcome readTokens(GenerationStream<TokenGeneration>& stream) {
  TokenOutcome outcome;
  for (const auto& element : stream.collect()) {
    EXPECT_FALSE(outcome.info) << "an element after the completion record";
    if (auto id = element.token()) outcome.ids.push_back(*id);
    if (auto info = element.info()) outcome.info = info;
  }
  return outcome;
}

TEST(GenerationTaskTest, ProtocolTokensStopWhereTheDecoderSays) {
  const auto tok = tokenizer();
  const auto runWith = [&](const TokenStreamDecoder* decoder) {
    const auto context = test_support::scriptedContext(
        test_support::scriptedModel({'a', 'T', 'b', kEnd}, kVocabulary), tok);
    auto task = generateProtocolTokensTask(test_support::scriptedPrompt(), std::nullopt,
                                           std::nullopt, kGreedy, context, decoder);
    return readTokens(task.stream);
  };
  const StopTokenDecoder receiving({'T'}, true);
  const auto received = runWith(&receiving);
  EXPECT_EQ(received.ids, (std::vector<std::int64_t>{'a', 'T'}));  // streamed, not counted
  EXPECT_EQ(received.info->generationTokenCount, 1);
  EXPECT_EQ(received.info->stopReason, GenerateStopReason::stop);

  const StopTokenDecoder silent({'T'}, false);
  const auto ended = runWith(&silent);
  EXPECT_EQ(ended.ids, std::vector<std::int64_t>{'a'});
  EXPECT_EQ(ended.info->stopReason, GenerateStopReason::stop);

  const auto plain = runWith(nullptr);
  EXPECT_EQ(plain.ids, (std::vector<std::int64_t>{'a', 'T', 'b'}));
  EXPECT_EQ(plain.info->generationTokenCount, 3);
}

TEST(GenerationTaskTest, TheCollectingFormKeepsEveryTokenTheIteratorReturned) {
  const auto context = test_support::scriptedContext(
      test_support::scriptedModel(script("Hi"), kVocabulary), tokenizer());
  GenerationArrayStream arrayStream;
  auto iterator = makeTokenIterator(test_support::scriptedPrompt(), std::nullopt, std::nullopt,
                                    kGreedy, context, {}, arrayStream);
  auto started = startTokenCollectingGeneration(
      {.iterator = std::move(iterator),
       .configuration = context.configuration,
       .tokenizer = context.tokenizer,
       .promptTokenCount = 3,
       .arrayStream = std::move(arrayStream)},
      makeGenerationDecoder(context.configuration, context.tokenizer, std::nullopt, {}));
  EXPECT_EQ(read(started.stream).text, "Hi");
  started.task.wait();
  // The end token too.
  EXPECT_EQ(*started.generatedTokens, script("Hi"));
}

TEST(GenerationTaskTest, TheUnknownTokenEndsWithoutBeingStreamed) {
  class WithUnknown : public PieceTokenizer {
   public:
    WithUnknown() : PieceTokenizer({"</s>", "<unk>"}, "</s>") {}
    std::optional<std::string> unknownToken() const override { return "<unk>"; }
  };
  const auto context = test_support::scriptedContext(
      test_support::scriptedModel({'a', 257, 'b'}, kVocabulary), std::make_shared<WithUnknown>());
  const StopTokenDecoder receiving({'T'}, true);
  auto task = generateProtocolTokensTask(test_support::scriptedPrompt(), std::nullopt, std::nullopt,
                                         kGreedy, context, &receiving);
  const auto outcome = readTokens(task.stream);
  EXPECT_EQ(outcome.ids, std::vector<std::int64_t>{'a'});
  EXPECT_EQ(outcome.info->stopReason, GenerateStopReason::stop);
}

using Gate = test_support::StepGate;

// A model that writes 'x' forever, one decoding step per permit of the gate.
std::shared_ptr<test_support::FakeLanguageModel> gatedModel(Gate& gate) {
  return std::make_shared<test_support::FakeLanguageModel>(test_support::FakeLanguageModel::Options{
      .vocabulary = kVocabulary, .multiplier = 0, .incrementAt = [&gate](int p) {
        if (p >= 3) gate.pass(p);  // the steps after the first token, on the worker
        return static_cast<int>('x');
      }});
}

// The gated model's generation through the task form, its prefill time reported.
GenerationStreamTask<Generation> gatedGeneration(
    Gate& gate, std::shared_ptr<WiredMemoryTicket> ticket = nullptr,
    double* prefillTime = nullptr) {
  auto model = gatedModel(gate);
  TokenIterator iterator(test_support::scriptedPrompt(), model, std::nullopt, std::nullopt,
                         kGreedy);
  if (prefillTime) *prefillTime = iterator.promptPrefillTime();
  return generateTask(3, ModelConfiguration::fromDirectory("/m/gated"), tokenizer(),
                      std::make_unique<TokenIterator>(std::move(iterator)), std::move(ticket));
}

TEST(GenerationTaskTest, CancellingARunningGenerationEndsItWithinAStep) {
  Gate gate;
  auto running = gatedGeneration(gate);
  gate.open(3);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(running.stream.next()->chunk(), "x");
  running.task.cancel();
  gate.open(1000);
  const auto outcome = read(running.stream);
  running.task.wait();
  ASSERT_TRUE(outcome.info);
  EXPECT_EQ(outcome.info->stopReason, GenerateStopReason::cancelled);
  // The token being computed when the cancellation came is the last one.
  EXPECT_LE(outcome.info->generationTokenCount, 3 + 2);
  EXPECT_LE(gate.lastPosition(), 3 + 3 + 2);
}

TEST(GenerationTaskTest, AConsumerThatStopsListeningCancelsTheTask) {
  Gate gate;
  auto running = gatedGeneration(gate);
  gate.open(2);
  EXPECT_EQ(running.stream.next()->chunk(), "x");
  std::stop_source consumer;
  consumer.request_stop();
  EXPECT_EQ(running.stream.next(consumer.get_token()), std::nullopt);
  EXPECT_TRUE(running.task.isCancelled());
  gate.open(1000);
  running.task.wait();
  EXPECT_LE(gate.lastPosition(), 3 + 2 + 2);
}

TEST(GenerationTaskTest, CancelledBeforeTheFirstTokenReadsNone) {
  Gate gate;
  // The ticket's admission waits behind another ticket until the task is cancelled, so no token
  // is read before.
  WiredMemoryManager manager([](std::size_t limit) { return limit; });
  const auto roomForOne = std::make_shared<WiredSumPolicy>(1);
  auto blocker = std::make_shared<WiredMemoryTicket>(1, roomForOne, manager);
  blocker->start();
  auto waiting = std::make_shared<WiredMemoryTicket>(1, roomForOne, manager);
  double prefill = 0;
  auto running = gatedGeneration(gate, waiting, &prefill);
  running.task.cancel();
  const auto outcome = read(running.stream);
  running.task.wait();
  ASSERT_TRUE(outcome.info);
  EXPECT_TRUE(outcome.chunks.empty());
  EXPECT_EQ(outcome.info->stopReason, GenerateStopReason::cancelled);
  EXPECT_EQ(outcome.info->generationTokenCount, 0);
  EXPECT_DOUBLE_EQ(outcome.info->promptTime, prefill);
  EXPECT_EQ(gate.lastPosition(), -1);
}

TEST(GenerationTaskTest, TheLoopRunsInsideTheTicket) {
  WiredMemoryManager manager([](std::size_t limit) { return limit; });
  auto ticket =
      std::make_shared<WiredMemoryTicket>(64, std::make_shared<WiredSumPolicy>(), manager);
  std::atomic<int> activeDuringSteps{0};
  auto model =
      std::make_shared<test_support::FakeLanguageModel>(test_support::FakeLanguageModel::Options{
          .vocabulary = kVocabulary, .multiplier = 0, .incrementAt = [&](int p) {
            if (p >= 3) activeDuringSteps = manager.activeTicketCount();
            return static_cast<int>(p < 5 ? 'z' : kEnd);
          }});
  const auto context = test_support::scriptedContext(model, tokenizer());
  auto stream = generate(test_support::scriptedPrompt(), std::nullopt, std::nullopt, kGreedy,
                         context, {}, ticket);
  EXPECT_EQ(read(stream).text, "zzz");
  EXPECT_EQ(activeDuringSteps.load(), 1);
  for (int i = 0; i < 200 && ticket->isActive(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_FALSE(ticket->isActive());
}

// A model that fails while generating must not take the process down, nor end like a finished
// generation: its stream gives the pieces written before, then throws the model's error in place
// of a completion record, in both loop forms.
TEST(GenerationTaskTest, AModelFailureEndsTheStreamWithItsError) {
  auto model =
      std::make_shared<test_support::FakeLanguageModel>(test_support::FakeLanguageModel::Options{
          .vocabulary = kVocabulary, .multiplier = 0, .incrementAt = [](int p) {
            if (p == 6) throw std::runtime_error("out of memory");
            return static_cast<int>('w');
          }});
  const auto context = test_support::scriptedContext(model, tokenizer());
  // How many elements came before the error, and whether one was a completion record.
  const auto readUntilError = [](auto& stream, std::size_t& elements, bool& record) {
    try {
      while (auto element = stream.next()) {
        ++elements;
        record = record || element->info().has_value();
      }
    } catch (const std::runtime_error& error) {
      return std::string(error.what());
    }
    return std::string("no error");
  };
  {
    SCOPED_TRACE("decoder-driven");
    auto stream =
        generate(test_support::scriptedPrompt(), std::nullopt, std::nullopt, kGreedy, context);
    std::size_t elements = 0;
    bool record = false;
    EXPECT_EQ(readUntilError(stream, elements, record), "out of memory");
    EXPECT_EQ(elements, 3u);  // "www"
    EXPECT_FALSE(record);
  }
  {
    SCOPED_TRACE("raw");
    auto stream = generateTokens(test_support::scriptedPrompt(), std::nullopt, std::nullopt,
                                 kGreedy, context);
    std::size_t elements = 0;
    bool record = false;
    EXPECT_EQ(readUntilError(stream, elements, record), "out of memory");
    EXPECT_EQ(elements, 3u);
    EXPECT_FALSE(record);
  }
}

int threadCount() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
  }
  return -1;
}

// Each generation runs on threads of its own; the array framework's streams they use are reused,
// so a long-running service does not gather a framework worker thread per generation.
TEST(GenerationTaskTest, GenerationsLeaveNoThreadsBehind) {
  const auto tok = tokenizer();
  const auto once = [&] {
    auto model = test_support::scriptedModel(script("ok"), kVocabulary);
    TokenIterator iterator(test_support::scriptedPrompt(), model, std::nullopt, std::nullopt,
                           kGreedy);
    auto running =
        generateTokenTask(3, ModelConfiguration::fromDirectory("/m"), tok, std::move(iterator));
    running.stream.collect();
    running.task.wait();
  };
  once();
  const int before = threadCount();
  for (int i = 0; i < 20; ++i) once();
  // The last task's own thread may still be on its way out.
  EXPECT_LE(threadCount(), before + 2);
}

// An iterator that never runs: its generation's thread cannot start.
class NeverRunIterator final : public TokenIteratorProtocol {
 public:
  std::optional<std::int64_t> next() override { return std::nullopt; }
  std::optional<int> maxTokens() const override { return std::nullopt; }
  int tokenCount() const override { return 0; }
  double promptPrefillTime() const override { return 0; }
};

// Out of threads, starting a generation fails with a typed error, and the process still exits:
// the exit waits only for generations whose threads run.
TEST(GenerationTaskTest, AGenerationWhoseThreadCannotStartFailsAndTheProcessStillExits) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the child as a user of its own";
  const int code = test_support::runAsUserOfItsOwn([] {
    using test_support::failedStep;
    PreparedGeneration generation{.iterator = std::make_unique<NeverRunIterator>(),
                                  .configuration = ModelConfiguration::fromDirectory("/m"),
                                  .tokenizer = tokenizer()};
    if (!test_support::allowMoreThreads(0)) return failedStep(2, "the limit could not be set");
    try {
      startRawTokenGeneration(std::move(generation), {}, false, false);
      return failedStep(3, "the generation started without a thread");
    } catch (const std::system_error&) {
    }
    leakCheckOff = true;
    std::exit(0);  // runs the exit handlers, which wait for running generations
  });
  EXPECT_EQ(code, 0) << "126: the process did not exit; else see the failed step above";
}

}  // namespace
}  // namespace VantrelCommon
