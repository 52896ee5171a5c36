// Time to first token of the turns of one conversation: a session that keeps its caches
// prefills only each turn's new part, so its figure should stay flat as the transcript grows,
// while a fresh session per turn prefills the whole transcript every time.
//
//   VantrelCommon_ChatSession_bench [TURNS]

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "VantrelCommon/session/ChatSession.h"
#include "VantrelCommon/session/tests/support/ChatFixtures.h"

using namespace VantrelCommon;

namespace {

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

struct Turn {
  double firstTokenSeconds = -1;
  std::int64_t reusedTokens = 0;
  std::string reply;
};

// The time to the first event of the turn; the turn is read to its end.
Turn runTurn(ChatSession& session, const std::string& prompt) {
  const auto start = std::chrono::steady_clock::now();
  auto stream = session.streamDetails(prompt);
  Turn turn;
  while (auto event = stream.next()) {
    if (turn.firstTokenSeconds < 0) turn.firstTokenSeconds = secondsSince(start);
    if (auto chunk = event->chunk()) turn.reply += *chunk;
    if (auto info = event->info()) turn.reusedTokens = info->cachedPromptTokenCount;
  }
  return turn;
}

}  // namespace

int main(int argc, char** argv) {
  const int turns = argc > 1 ? std::atoi(argv[1]) : 20;
  const auto tokenizer = std::make_shared<test_support::ChatMLTokenizer>();
  const auto model = test_support::scriptedContainer(
      test_support::tinyDecoder({.vocabulary = test_support::ChatMLTokenizer::vocabulary,
                                 .hidden = 128,
                                 .layers = 4,
                                 .heads = 4,
                                 .kvHeads = 2,
                                 .intermediate = 256}),
      tokenizer);
  GenerateParameters parameters;
  parameters.temperature = 0;
  parameters.maxTokens = 24;
  ChatSession session(model, std::string("You are a helpful assistant."),
                      {.generateParameters = parameters});
  std::vector<Chat::Message> transcript;
  std::printf("turn  transcript tokens  reused tokens  kept session ms  fresh session ms\n");
  for (int turn = 1; turn <= turns; ++turn) {
    const std::string prompt = "Question number " + std::to_string(turn) +
                               ": tell me something about the weather in a few words.";
    ChatSession fresh(model, session.instructions, transcript, {.generateParameters = parameters});
    const Turn freshTurn = runTurn(fresh, prompt);
    const Turn kept = runTurn(session, prompt);
    transcript.push_back(Chat::Message::user(prompt));
    // An empty reply is not kept (and the next turn rebuilds the caches).
    if (!kept.reply.empty()) transcript.push_back(Chat::Message::assistant(kept.reply));
    const auto tokens =
        tokenizer->encode(tokenizer->render(DefaultMessageGenerator().generate(transcript)), false);
    std::printf("%4d  %17zu  %13lld  %15.2f  %16.2f\n", turn, tokens.size(),
                static_cast<long long>(kept.reusedTokens), kept.firstTokenSeconds * 1e3,
                freshTurn.firstTokenSeconds * 1e3);
  }
  return 0;
}
