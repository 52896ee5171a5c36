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

// Seconds to the first event of the turn; the turn is read to its end.
double firstTokenSeconds(ChatSession& session, const std::string& prompt, std::string& reply) {
  const auto start = std::chrono::steady_clock::now();
  auto stream = session.streamDetails(prompt);
  double first = -1;
  reply.clear();
  while (auto event = stream.next()) {
    if (first < 0) first = secondsSince(start);
    if (auto chunk = event->chunk()) reply += *chunk;
  }
  return first;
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
  std::printf("turn  transcript tokens  kept session ms  fresh session ms\n");
  for (int turn = 1; turn <= turns; ++turn) {
    const std::string prompt = "Question number " + std::to_string(turn) +
                               ": tell me something about the weather in a few words.";
    std::string reply, freshReply;
    ChatSession fresh(model, session.instructions, transcript, {.generateParameters = parameters});
    const double freshSeconds = firstTokenSeconds(fresh, prompt, freshReply);
    const double keptSeconds = firstTokenSeconds(session, prompt, reply);
    transcript.push_back(Chat::Message::user(prompt));
    transcript.push_back(Chat::Message::assistant(reply));
    const auto tokens =
        tokenizer->encode(tokenizer->render(DefaultMessageGenerator().generate(transcript)), false);
    std::printf("%4d  %17zu  %15.2f  %16.2f\n", turn, tokens.size(), keptSeconds * 1e3,
                freshSeconds * 1e3);
  }
  return 0;
}
