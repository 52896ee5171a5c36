/*
 * Feeds raw request bytes, cancels and shutdowns to a ConnectionHandler and checks whether each
 * becomes an event in the inbox or an immediate reply. No coordinator reads that inbox: the tests
 * take events out with tryReceive and call the job's reply themselves, as a coordinator would. The
 * service tests go one level up, refusing a connection when there is no requirement and posting
 * events straight into a started service's inbox. The code signing test checks how the requirement
 * text is built and when none is given.
 */
#include "service/ConnectionHandler.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <filesystem>

#include "json/DecodingError.h"
#include "service/OrletLLMCodeSigning.h"
#include "service/OrletLLMService.h"
#include "service/OrletLLMWire.h"
#include "support/Recorder.h"
#include "support/ScriptedBackend.h"
#include "transport/ConnectionSet.h"
#include "transport/Frame.h"

namespace service {
namespace {

// Version 1 is the service's own, so these bytes pass the version check and go on to the full
// decoding.
const std::string kRequest =
    R"({"id":"5F0C2A9E-7B1D-4E36-9A8C-21D4B6E0F713","protocolVersion":1,"modelDirectory":"m",)"
    R"("systemPrompt":"s","userPrompt":"u","limits":{"maxOutputTokens":8}})";

// Stands in for the transport's end of a call. The callback from reply() keeps a pointer to this
// object, which therefore has to outlive the job. Each call overwrites both slots, so tests check
// count as well to notice a second reply.
struct Replies {
  int count = 0;
  std::optional<Bytes> response;
  std::optional<Bytes> failure;
  transport::Reply reply() {
    return [this](std::optional<Bytes> r, std::optional<Bytes> f) {
      ++count;
      response = std::move(r);
      failure = std::move(f);
    };
  }
  // Dereferences failure unchecked: call it after a reply that filled that slot.
  OrletLLMFailure decodedFailure() const { return OrletLLMWire::decode<OrletLLMFailure>(*failure); }
};

class ConnectionHandlerTest : public ::testing::Test {
 protected:
  std::shared_ptr<runtime::Channel<Event>> inbox = std::make_shared<runtime::Channel<Event>>();
  const uuid::UUID connectionID = uuid::UUID::random();
  // Declared last because members are initialized in declaration order and the handler takes both
  // the inbox and the id.
  ConnectionHandler handler{inbox, connectionID, {}};
};

TEST_F(ConnectionHandlerTest, VersionIsCheckedFirst) {
  Replies replies;
  // The limits have the wrong type, so decoding the whole record first would give an "unreadable
  // request" failure. Getting protocolMismatch(1, 2) shows that the version is read on its own
  // before the rest.
  handler.generate(R"({"protocolVersion":2,"limits":"nonsense"})", replies.reply());
  ASSERT_EQ(replies.count, 1);
  EXPECT_FALSE(replies.response);
  EXPECT_EQ(replies.decodedFailure(), OrletLLMFailure::protocolMismatch(1, 2));
  EXPECT_EQ(inbox->bufferedCount(), 0u);
}

TEST_F(ConnectionHandlerTest, UnreadableRequestsAreAnsweredAtOnce) {
  // Covers text that is no JSON, a version of the wrong type, a fraction, a wrong top-level type
  // and a missing version. The last input passes the version check and fails afterwards because
  // the other fields are missing.
  for (const char* bytes : {"not json", R"({"protocolVersion":"1"})", R"({"protocolVersion":1.5})",
                            "[]", R"({"userPrompt":"u"})", R"({"protocolVersion":1})"}) {
    Replies replies;
    handler.generate(bytes, replies.reply());
    ASSERT_EQ(replies.count, 1) << bytes;
    const auto failure = replies.decodedFailure();
    ASSERT_TRUE(failure.is<OrletLLMFailure::Engine>()) << bytes;
    EXPECT_TRUE(failure.get<OrletLLMFailure::Engine>()->detail.starts_with("unreadable request: "))
        << failure.what();
  }
  EXPECT_EQ(inbox->bufferedCount(), 0u);
}

TEST_F(ConnectionHandlerTest, AWellFormedRequestBecomesOneEnqueueEvent) {
  Replies replies;
  handler.generate(kRequest, replies.reply());
  // A queued request is not answered by the handler; its reply travels inside the job.
  EXPECT_EQ(replies.count, 0);
  auto event = inbox->tryReceive();
  ASSERT_TRUE(event);
  auto* enqueue = std::get_if<Event::Enqueue>(&event->value);
  ASSERT_NE(enqueue, nullptr);
  EXPECT_EQ(enqueue->job.connectionID, connectionID);
  EXPECT_EQ(enqueue->job.request.userPrompt, "u");
  // Without a connection there is no proxy: progress is dropped without error.
  enqueue->job.progress(
      OrletLLMProgress{enqueue->job.request.id, OrletLLMProgress::Stage::writing(1)});
  enqueue->job.reply(std::nullopt, std::string(R"({"cancelled":{}})"));
  EXPECT_EQ(replies.count, 1);
  EXPECT_EQ(inbox->bufferedCount(), 0u);
}

// The transport could only send such a reply with neither slot, which the client cannot tell
// from a broken service.
TEST_F(ConnectionHandlerTest, AReplyTooLargeForAFrameBecomesAnEngineFailure) {
  Replies replies;
  handler.generate(kRequest, replies.reply());
  auto event = inbox->tryReceive();
  ASSERT_TRUE(event);
  // A reference into event, so it must not be used once event is assigned again below.
  auto& job = std::get<Event::Enqueue>(event->value).job;
  // One byte over the limit: 16777202 + 1 = 16777203, the size the failure names.
  job.reply(std::string(transport::kMaxReplyPayloadBytes + 1, 'x'), std::nullopt);
  ASSERT_EQ(replies.count, 1);
  EXPECT_FALSE(replies.response);
  const auto failure = replies.decodedFailure();
  ASSERT_TRUE(failure.is<OrletLLMFailure::Engine>());
  EXPECT_EQ(failure.get<OrletLLMFailure::Engine>()->detail,
            "the reply is too large to send (16777203 bytes, at most 16777202)");

  // The largest reply that fits goes out unchanged.
  Replies fits;
  handler.generate(kRequest, fits.reply());
  event = inbox->tryReceive();
  ASSERT_TRUE(event);
  const std::string largest(transport::kMaxReplyPayloadBytes, 'x');
  std::get<Event::Enqueue>(event->value).job.reply(largest, std::nullopt);
  EXPECT_EQ(fits.response, largest);
  // Encoding a frame with the same payload ties the handler's limit to the transport's: if the two
  // drifted apart, a reply could pass here and fail when sent.
  EXPECT_NO_THROW(transport::encodeFrame(transport::ReplyFrame{1, largest, std::nullopt}));
}

TEST_F(ConnectionHandlerTest, CancelTakesOnlyWellFormedIDsInEitherCase) {
  handler.cancel("not-a-uuid");
  // The last group has 11 digits instead of 12.
  handler.cancel("5F0C2A9E-7B1D-4E36-9A8C-21D4B6E0F71");
  EXPECT_EQ(inbox->bufferedCount(), 0u);
  handler.cancel("5f0c2a9e-7b1d-4e36-9a8c-21d4b6e0f713");
  // Posted behind the cancel, and received behind it below: the inbox keeps the order of the
  // calls.
  handler.shutdown();
  auto cancel = inbox->tryReceive();
  ASSERT_TRUE(cancel);
  EXPECT_EQ(std::get<Event::Cancel>(cancel->value).requestID,
            *uuid::UUID::parse("5F0C2A9E-7B1D-4E36-9A8C-21D4B6E0F713"));
  auto shutdown = inbox->tryReceive();
  ASSERT_TRUE(shutdown);
  EXPECT_TRUE(std::holds_alternative<Event::Shutdown>(shutdown->value));
}

TEST(OrletLLMServiceTest, RefusesEveryConnectionWithoutARequirement) {
  // The missing requirement is the fourth argument. The hour-long times keep both timers out of
  // the test.
  OrletLLMService service(
      std::make_shared<testing::ScriptedBackend>(), std::chrono::hours(1), std::chrono::hours(1),
      std::nullopt, [] {}, [] {});
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  // Each end of the pair gets one owner: peer closes fds[1], the connection's socket closes
  // fds[0].
  transport::Socket peer(fds[1]);
  auto connection = std::make_shared<transport::Connection>(
      transport::Socket(fds[0]), std::make_shared<transport::detail::ConnectionSet>(),
      logging::Logger("test", "transport"), std::chrono::seconds(10));
  // mkdtemp writes the final name over the X's, so this has to be a writable array.
  char directory[] = "/tmp/orlet-handler-XXXXXX";
  ASSERT_NE(::mkdtemp(directory), nullptr);
  ::setenv("ORLET_RUNTIME_DIR", directory, 1);
  auto listener = transport::Listener::serviceListener("test.LLM");
  EXPECT_FALSE(service.shouldAcceptNewConnection(*listener, connection));
  listener.reset();
  std::filesystem::remove_all(directory);
  EXPECT_EQ(service.requestsReceived(), 0);
}

TEST(OrletLLMCodeSigningTest, RequirementText) {
  EXPECT_EQ(
      OrletLLMCodeSigning::requirement("com.orlet.Orlet", std::string("TEAM123")),
      R"(identifier "com.orlet.Orlet" and anchor apple generic and certificate leaf[subject.OU] = "TEAM123")");
  EXPECT_FALSE(OrletLLMCodeSigning::requirement("com.orlet.Orlet", std::nullopt));
  // Texts that would change the requirement's meaning give none.
  EXPECT_FALSE(OrletLLMCodeSigning::requirement(R"(x" or identifier "y)", std::string("TEAM")));
  // Put between the quotes unchanged, this team would end the string early and read = "T" or "1",
  // adding an alternative to the condition.
  EXPECT_FALSE(OrletLLMCodeSigning::requirement("com.orlet.Orlet", std::string(R"(T" or "1)")));
  EXPECT_FALSE(OrletLLMCodeSigning::requirement("", std::string("TEAM")));
  EXPECT_EQ(OrletLLMCodeSigning::helperIdentifier, OrletLLMWire::serviceName);
  // The identifiers and the service name are separate constants that have to agree; changing one
  // alone fails here.
  EXPECT_EQ(std::string(OrletLLMCodeSigning::appIdentifier) + ".LLM", OrletLLMWire::serviceName);
  // This test executable carries no identity record: no team, no requirement.
  EXPECT_FALSE(OrletLLMCodeSigning::ownTeam());
  EXPECT_FALSE(OrletLLMCodeSigning::requirement(OrletLLMCodeSigning::appIdentifier));
}

}  // namespace
}  // namespace service

namespace service {
namespace {

TEST(OrletLLMServiceTest, EventsReachTheCoordinatorAndTheStatusIsReadable) {
  auto backend = std::make_shared<testing::ScriptedBackend>();
  testing::Recorder recorder;
  OrletLLMService service(backend, std::chrono::hours(1), std::chrono::hours(1),
                          std::string("requirement"), recorder.action("idle"),
                          recorder.action("stuck"));
  service.start();
  const auto connection = uuid::UUID::random();
  const auto running = uuid::UUID::random();
  service.inbox()->post(Event::enqueue(recorder.job("hold", connection, running)));
  // Waits until the first job runs, so that the next one is sure to queue behind it.
  ASSERT_EQ(backend->waitForStart(), running);
  service.inbox()->post(Event::enqueue(recorder.job("echo", connection)));
  // No request has this id, yet the cancel counts. Closing the connection does not, which leaves
  // cancelsReceived at 1.
  service.inbox()->post(Event::cancel(uuid::UUID::random()));
  service.inbox()->post(Event::connectionClosed(connection));
  // Both answers result from the closed connection, the last event posted. Once they are in, the
  // earlier events have been handled and the counters can be read.
  ASSERT_TRUE(recorder.waitForAnswers(2));
  EXPECT_EQ(service.requestsReceived(), 2);
  EXPECT_EQ(service.cancelsReceived(), 1);
  EXPECT_EQ(service.requestsQueued(), 0);
  EXPECT_EQ(recorder.kindFor(running), "cancelled");
  // Nothing runs any more, so the service ends through the idle action and not the stuck one.
  service.inbox()->post(Event::shutdown());
  ASSERT_TRUE(recorder.waitForEvent("idle"));
  EXPECT_TRUE(service.isExiting());
}

}  // namespace
}  // namespace service
