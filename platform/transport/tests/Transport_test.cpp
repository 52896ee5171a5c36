/*
 * Tests framing, connections and listeners end to end, mostly over real Unix sockets inside one
 * process. A fixture acts as both the listener's delegate and the exported service object: a
 * listener runs on its own thread, clients connect through ServiceConnection or raw sockets, and
 * callbacks bump counters that the test body waits on. Those counters and the list of accepted
 * connections are shared between threads under one mutex. The runtime directory is chosen through
 * an environment variable, which has to be set before a socket path is computed or a listener
 * created.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <future>
#include <thread>

#include "transport/Connection.h"
#include "transport/Frame.h"
#include "transport/Listener.h"
#include "transport/RuntimeDirectory.h"
#include "transport/ServiceConnection.h"
#include "transport/TransportError.h"

namespace transport {
namespace {

using namespace std::chrono_literals;
// An upper bound for a stuck run; waits return as soon as their condition holds, so a passing test
// does not spend it.
constexpr auto kTimeout = 60s;
constexpr const char* kName = "com.orlet.Orlet.LLM";

// Frames are compared through their encoding: encode, decode, encode again and expect the same
// bytes. The three replies cover a response, a failure and neither of the two.
TEST(FrameTest, RoundTripsEveryFrame) {
  const Frame frames[] = {GenerateFrame{7, "{\"a\":1}"},
                          CancelFrame{"ID"},
                          ShutdownFrame{},
                          AcceptedFrame{},
                          ReplyFrame{9, std::string("resp"), std::nullopt},
                          ReplyFrame{9, std::nullopt, std::string("fail")},
                          ReplyFrame{9, std::nullopt, std::nullopt},
                          ProgressFrame{"p"}};
  for (const auto& frame : frames) {
    const auto bytes = encodeFrame(frame);
    // Four bytes of big-endian length and one type byte are the least a frame can have;
    // decodeFrameBody takes what follows the length.
    ASSERT_GE(bytes.size(), 5u);
    const auto decoded = decodeFrameBody(std::string_view(bytes).substr(4));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(encodeFrame(*decoded), bytes);
  }
  // Pins the wire layout: the length 1 counts the type byte but not the prefix itself, and 3 is
  // the type of a shutdown.
  EXPECT_EQ(encodeFrame(ShutdownFrame{}), std::string("\0\0\0\1\3", 5));
}

TEST(FrameTest, MalformedBodiesAndLengthsAreRefused) {
  // The explicit sizes keep the zero bytes, since a std::string built from a bare literal stops at
  // the first one. Type 3 is a shutdown, which has no payload, so a trailing x makes it malformed.
  for (const auto& body :
       {std::string(), std::string("\x7f"), std::string("\x01short", 6), std::string("\x03x", 2),
        std::string("\x81\0\0\0\0\0\0\0\1\4\0\0\0\0", 14),
        std::string("\x81\0\0\0\0\0\0\0\1\1\0\0\0\x09", 14)}) {
    EXPECT_FALSE(decodeFrameBody(body)) << body.size();
  }
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  // The prefix is sent alone, one byte over the limit. Both ends stay open, so readFrame has to
  // refuse on the length itself; waiting for a body would block the test.
  const std::uint32_t tooLong = htonl(static_cast<std::uint32_t>(kMaxFrameBytes + 1));
  ASSERT_TRUE(writeAll(fds[1], std::string_view(reinterpret_cast<const char*>(&tooLong), 4)));
  EXPECT_FALSE(readFrame(fds[0]));
  ::close(fds[0]);
  ::close(fds[1]);
  // The text alone fills the limit, and the type byte takes the body one past it.
  EXPECT_THROW(encodeFrame(ProgressFrame{std::string(kMaxFrameBytes, 'x')}), TransportError);
}

// Plays the service side. Its callbacks run away from the test's thread, so tests reach its
// counters and connections through the mutex or waitFor.
class TransportTest : public ::testing::Test,
                      public ListenerDelegate,
                      public OrletLLMServiceProtocol {
 protected:
  // mkdtemp creates the directory with mode 0700, which the runtime directory check demands. The
  // service executable points at a path that does not exist, so a client can reach just the
  // listener started by the test.
  void SetUp() override {
    char pattern[] = "/tmp/orlet-transport-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    directory = pattern;
    ::setenv(kRuntimeDirectoryVariable, pattern, 1);
    ::setenv(kServiceExecutableVariable, "/nonexistent/service", 1);
  }
  void TearDown() override {
    // Invalidate comes first because the thread is inside listener->resume() and join waits for
    // that call to return. The listener is destroyed after the join, as the thread uses it until
    // then.
    if (listener) listener->invalidate();
    if (thread.joinable()) thread.join();
    listener.reset();
    std::filesystem::remove_all(directory);
  }
  // The requirement and delegate are set before the thread starts, because
  // shouldAcceptNewConnection reads the requirement without a lock. The listener is created on the
  // caller's thread, so a failure to create it throws in the test itself.
  void listen(std::string requirement, ListenerOptions options = {}) {
    this->requirement = std::move(requirement);
    listener = Listener::serviceListener(kName, options);
    listener->setDelegate(this);
    thread = std::thread([this] { listener->resume(); });
  }

  bool shouldAcceptNewConnection(Listener&,
                                 const std::shared_ptr<Connection>& connection) override {
    {
      std::lock_guard lock(mutex);
      // Counts down the refusals: with 1, the first connection is turned away and the next
      // accepted. A connection refused here has no invalidation handler yet, so it does not add to
      // invalidations.
      if (refuseFirst > 0) {
        --refuseFirst;
        return false;
      }
    }
    connection->setCodeSigningRequirement(requirement);
    connection->setExportedInterface(kServiceInterface);
    // The empty deleter lends the fixture to the connection; gtest owns it, and a normal
    // shared_ptr would delete it a second time.
    connection->setExportedObject(std::shared_ptr<OrletLLMServiceProtocol>(this, [](auto*) {}));
    connection->setRemoteObjectInterface(kProgressInterface);
    connection->setInvalidationHandler([this] { bump(invalidations); });
    {
      std::lock_guard lock(mutex);
      // Stored before resume() so that a request arriving at once finds its connection in
      // generate.
      connections.push_back(connection);
    }
    connection->resume();
    return true;
  }
  // Progress goes to the connection accepted last, so a test that checks progress needs its client
  // to be the newest one.
  void generate(Bytes request, Reply reply) override {
    std::shared_ptr<Connection> connection;
    {
      std::lock_guard lock(mutex);
      connection = connections.back();
      ++generates;
    }
    // Progress is sent ahead of the reply, which lets a client check its log as soon as the reply
    // is in.
    connection->remoteObjectProxyWithErrorHandler({})->progress("progress of " + request);
    reply("answer to " + request, std::nullopt);
    reply("second answer", std::nullopt);  // ignored
  }
  void cancel(std::string) override { bump(cancels); }
  void shutdown() override {}

  // Takes the mutex itself, so a caller must not already hold it: std::mutex cannot be locked
  // twice by one thread.
  void bump(int& counter) {
    {
      std::lock_guard lock(mutex);
      ++counter;
    }
    changed.notify_all();
  }
  // Returns once the counter reaches the value or more, so an exact count needs a separate check
  // afterwards. The counter has to be changed through bump, or under the mutex with a notify, for
  // the waiter to see it.
  bool waitFor(const int& counter, int value) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, kTimeout, [&] { return counter >= value; });
  }

  std::filesystem::path directory;
  std::string requirement;
  std::unique_ptr<Listener> listener;
  std::thread thread;
  std::mutex mutex;
  std::condition_variable changed;
  // Holds a reference to each connection the delegate accepted, keeping them alive until the
  // fixture goes.
  std::vector<std::shared_ptr<Connection>> connections;
  int invalidations = 0;
  int cancels = 0;
  int generates = 0;
  // Connections still to be refused; set it before listen(), while no other thread reads it.
  int refuseFirst = 0;
};

// ORLET_TEST_TEAM must expand to a string literal, as it is joined with its neighbours at compile
// time.
constexpr const char* kOwnRequirement =
    "identifier \"com.orlet.Orlet\" and anchor apple generic and certificate "
    "leaf[subject.OU] = \"" ORLET_TEST_TEAM "\"";

// Receives progress on the client. The log is written from a callback and read by the test, hence
// its own mutex.
struct ClientSide : OrletLLMProgressProtocol {
  void progress(Bytes bytes) override {
    std::lock_guard lock(mutex);
    log.push_back(std::move(bytes));
  }
  std::mutex mutex;
  std::vector<std::string> log;
};

TEST_F(TransportTest, CarriesCallsRepliesAndProgressAndReportsTheCloseOnce) {
  listen(kOwnRequirement);
  struct stat st;
  ASSERT_EQ(::stat(directory.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  auto client = std::make_shared<ClientSide>();
  auto connection = ServiceConnection::create(kName);
  connection->setExportedObject(client);
  int clientInvalidations = 0;
  connection->setInvalidationHandler([&] { bump(clientInvalidations); });
  connection->resume();
  auto proxy = connection->remoteObjectProxyWithErrorHandler({});
  std::promise<std::pair<std::optional<Bytes>, std::optional<Bytes>>> replied;
  proxy->generate("hello", [&](std::optional<Bytes> r, std::optional<Bytes> f) {
    // set_value throws when called twice, so the second reply the service sends must not get this
    // far.
    replied.set_value({std::move(r), std::move(f)});
  });
  proxy->cancel("id");
  auto future = replied.get_future();
  ASSERT_EQ(future.wait_for(kTimeout), std::future_status::ready);
  const auto [response, failure] = future.get();
  EXPECT_EQ(response, "answer to hello");
  EXPECT_FALSE(failure);
  {
    std::lock_guard lock(client->mutex);
    EXPECT_EQ(client->log, std::vector<std::string>{"progress of hello"});
  }
  // A cancel has no reply, so its arrival shows just in the service's counter.
  ASSERT_TRUE(waitFor(cancels, 1));
  connection->invalidate();
  ASSERT_TRUE(waitFor(invalidations, 1));
  // The client's close has been reported to the service by now; closing the listener as well must
  // not report that connection again.
  listener->invalidate();
  EXPECT_EQ(invalidations, 1);
  EXPECT_EQ(clientInvalidations, 1);
}

// The requirement names another identifier and team. The delegate still accepts the connection, so
// the refusal comes from the signature check and the invalidation handler is already in place.
TEST_F(TransportTest, RefusedPeersNeverReachTheExportedObject) {
  listen(
      R"(identifier "com.example.Other" and anchor apple generic and certificate leaf[subject.OU] = "OTHER")");
  auto connection = ServiceConnection::create(kName);
  int clientInvalidations = 0;
  connection->setInvalidationHandler([&] { bump(clientInvalidations); });
  connection->resume();
  // Set on the connection's thread, read here.
  std::atomic<bool> errorReported = false;
  auto proxy = connection->remoteObjectProxyWithErrorHandler(
      [&](const std::string&) { errorReported = true; });
  proxy->generate("hello", [](auto, auto) { FAIL() << "refused peer got a reply"; });
  ASSERT_TRUE(waitFor(clientInvalidations, 1));
  EXPECT_FALSE(connection->waitForAcceptance(1ms));
  EXPECT_TRUE(errorReported);
  // Each attempt was one connection, each reported closed once.
  ASSERT_TRUE(waitFor(invalidations, 3));
  listener->invalidate();
  // waitFor would also have passed with more than three, so the exact number is checked after the
  // listener has closed.
  EXPECT_EQ(invalidations, 3);
}

TEST_F(TransportTest, BadFramesEndTheConnection) {
  listen(kOwnRequirement);
  const auto path = socketPath(kName);
  // Both frames are well formed in length, 1, and differ in the type byte that makes up the whole
  // body.
  for (const std::string& bytes :
       {std::string("\0\0\0\1\x7f", 5), std::string("\0\0\0\1\x80", 5)}) {
    Socket raw = connectTo(path);
    ASSERT_TRUE(raw.valid());
    ASSERT_TRUE(writeAll(raw.get(), bytes));
    char buffer[64];
    // Discards whatever the service sent first and ends when recv reports the close, so the next
    // round starts after this connection is gone.
    while (::recv(raw.get(), buffer, sizeof buffer, 0) > 0) {
    }
  }
  ASSERT_TRUE(waitFor(invalidations, 2));
}

// Reads from a raw connection until it ends; true when it ended within the timeout.
bool readsUntilClosed(const Socket& raw, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  char buffer[65536];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd entry{raw.get(), POLLIN, 0};
    // A timeout or an interrupted poll goes round again, where the remaining time decides whether
    // to give up.
    if (::poll(&entry, 1, static_cast<int>(left.count())) <= 0) continue;
    // An error such as a reset counts as closed, just like an orderly end.
    if (::recv(raw.get(), buffer, sizeof buffer, 0) <= 0) return true;
  }
}

// The first frame the service sends on a raw connection: accepted, or none when it closed.
std::optional<Frame> firstFrame(const Socket& raw) {
  return readFrame(raw.get());
}

TEST_F(TransportTest, AClientThatDoesNotReadIsCutOffPast64MiB) {
  listen(kOwnRequirement);
  Socket raw = connectTo(socketPath(kName));
  ASSERT_TRUE(raw.valid());
  // Every 4 MiB request is answered with 8 MiB (progress and reply) that the client never
  // reads; the ninth passes the 64 MiB of unread frames.
  const std::string request(4u * 1024 * 1024, 'r');
  for (int i = 0; i < 12; ++i) {
    // A failed write is expected here: it means the service has already cut the connection.
    if (!writeAll(raw.get(), encodeFrame(GenerateFrame{static_cast<std::uint64_t>(i), request})))
      break;
  }
  ASSERT_TRUE(waitFor(invalidations, 1));
  {
    std::lock_guard lock(mutex);
    EXPECT_LE(generates, 12);
    // Seven answers come to about 56 MiB, still under the limit, so a cut before the eighth
    // request would be too early.
    EXPECT_GE(generates, 8);
  }
  EXPECT_TRUE(readsUntilClosed(raw, kTimeout));
}

TEST_F(TransportTest, AConnectionClosedBeforeAcceptedIsRetriedAndItsMessagesResent) {
  refuseFirst = 1;
  listen(kOwnRequirement);
  auto connection = ServiceConnection::create(kName);
  connection->resume();
  auto proxy = connection->remoteObjectProxyWithErrorHandler({});
  std::promise<std::optional<Bytes>> replied;
  proxy->generate("hello", [&](std::optional<Bytes> r, std::optional<Bytes>) {
    replied.set_value(std::move(r));
  });
  auto future = replied.get_future();
  ASSERT_EQ(future.wait_for(kTimeout), std::future_status::ready);
  EXPECT_EQ(future.get(), "answer to hello");
  std::lock_guard lock(mutex);
  EXPECT_EQ(refuseFirst, 0) << "the first connection was not refused";
  // The refused connection had no exported object, so the resent request is the one call counted.
  EXPECT_EQ(generates, 1) << "the request reached the service once";
}

TEST_F(TransportTest, ServesABoundedNumberOfConnectionsAtOnce) {
  listen(kOwnRequirement, {.maxConnections = 2});
  const auto path = socketPath(kName);
  Socket first = connectTo(path), second = connectTo(path);
  ASSERT_TRUE(first.valid() && second.valid());
  // Waiting for both accepted frames makes sure the two places are taken before the third client
  // arrives.
  ASSERT_TRUE(firstFrame(first));
  ASSERT_TRUE(firstFrame(second));
  Socket third = connectTo(path);
  // The connect itself succeeds, since the kernel completes it; the limit shows in the close
  // without any frame.
  ASSERT_TRUE(third.valid());
  EXPECT_FALSE(firstFrame(third)) << "a connection over the limit was served";
  first = Socket();
  // The service must have noticed the close before the fourth client connects, or the place might
  // still count as taken.
  ASSERT_TRUE(waitFor(invalidations, 1));
  Socket fourth = connectTo(path);
  const auto accepted = firstFrame(fourth);
  ASSERT_TRUE(accepted) << "a freed place was not given to a new connection";
  EXPECT_TRUE(std::holds_alternative<AcceptedFrame>(*accepted));
}

TEST_F(TransportTest, APartialFrameTimesOutButAnIdleConnectionStays) {
  listen(kOwnRequirement, {.partialFrameTimeout = 200ms});
  const auto path = socketPath(kName);
  Socket idle = connectTo(path), partial = connectTo(path), slow = connectTo(path);
  for (auto* raw : {&idle, &partial, &slow}) ASSERT_TRUE(firstFrame(*raw));
  // A prefix announcing a long frame, and nothing after it.
  ASSERT_TRUE(writeAll(partial.get(), std::string("\0\0\x10\0\x01", 5)));
  // One byte of a frame every 100 ms: each arrives in time, the whole frame does not.
  const std::string frame = encodeFrame(CancelFrame{"id"});
  const auto began = std::chrono::steady_clock::now();
  for (char byte : frame) {
    // Writing fails once the service has closed the connection, which is the outcome wanted.
    if (!writeAll(slow.get(), std::string_view(&byte, 1))) break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(readsUntilClosed(partial, 10s));
  EXPECT_TRUE(readsUntilClosed(slow, 10s));
  EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(cancels, 0) << "the slow frame was delivered";
  }
  // The connection that sent nothing for as long is still served.
  ASSERT_TRUE(writeAll(idle.get(), encodeFrame(GenerateFrame{1, "still here"})));
  std::optional<Frame> reply;
  // Skips progress frames that come before the reply; readFrame returning nothing ends the loop if
  // the connection closes.
  do {
    reply = readFrame(idle.get());
  } while (reply && !std::holds_alternative<ReplyFrame>(*reply));
  ASSERT_TRUE(reply);
  EXPECT_EQ(std::get<ReplyFrame>(*reply).response, "answer to still here");
}

TEST_F(TransportTest, TheLastReferenceMayBeDroppedInsideACallback) {
  listen(kOwnRequirement);
  auto connection = ServiceConnection::create(kName);
  connection->resume();
  auto proxy = connection->remoteObjectProxyWithErrorHandler({});
  std::promise<void> replied;
  // The destructor runs on the thread that delivers this callback, so it must not wait for that
  // thread to end. The promise is set last because the test may return, and its locals go, soon
  // after.
  proxy->generate("hello", [&](std::optional<Bytes>, std::optional<Bytes>) {
    connection.reset();  // runs the destructor on the connection's own thread
    replied.set_value();
  });
  auto future = replied.get_future();
  ASSERT_EQ(future.wait_for(kTimeout), std::future_status::ready);
  ASSERT_TRUE(waitFor(invalidations, 1)) << "the dropped connection was not closed";
}

TEST_F(TransportTest, ReplacesAStaleSocketButNotALiveOne) {
  const auto path = socketPath(kName);
  {
    // Binding creates the socket file and closing the descriptor leaves it behind, as a service
    // that crashed would.
    Socket stale(::socket(AF_UNIX, SOCK_STREAM, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, path.c_str());
    ASSERT_EQ(::bind(stale.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  }
  listen(kOwnRequirement);
  // The same path now has a live listener, so a second one must fail instead of taking the file
  // over.
  EXPECT_THROW(Listener::serviceListener(kName), TransportError);
  listener->stopAccepting();
  EXPECT_FALSE(std::filesystem::exists(path));
}

// Runs in a forked child because LISTEN_PID must name the process that takes the socket, and
// because descriptor 3 and the variables can then be changed without touching the test runner. The
// child leaves through _exit, skipping the runner's exit handlers, and reports by code: 0 passed,
// 1 a check failed, 2 the socket could not be set up, 3 an exception.
TEST(SocketActivationTest, ServesTheInheritedSocket) {
  char pattern[] = "/tmp/orlet-activation-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // As systemd hands it over: a listening socket as fd 3 and the two variables.
    const int listening = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s/activated.sock", pattern);
    if (::bind(listening, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listening, 4) != 0 || ::dup2(listening, 3) != 3) {
      ::_exit(2);
    }
    ::setenv("LISTEN_PID", std::to_string(::getpid()).c_str(), 1);
    ::setenv("LISTEN_FDS", "1", 1);
    ::setenv(kRuntimeDirectoryVariable, pattern, 1);
    try {
      auto listener = Listener::serviceListener(kName);
      // The listener must have adopted the socket, removed LISTEN_PID so that later children do
      // not see it, and made no socket of its own in the runtime directory.
      const bool ok = listener->isSocketActivated() && !std::getenv("LISTEN_PID") &&
                      !std::filesystem::exists(std::string(pattern) + "/" + kName + ".sock");
      listener->stopAccepting();
      ::_exit(ok ? 0 : 1);
    } catch (...) {
      ::_exit(3);
    }
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // A child killed by a signal has no exit code, so this is checked before the code is read.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  std::filesystem::remove_all(pattern);
}

TEST(RuntimeDirectoryTest, RefusesADirectoryOpenToOthers) {
  char pattern[] = "/tmp/orlet-open-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  ::chmod(pattern, 0755);
  ::setenv(kRuntimeDirectoryVariable, pattern, 1);
  EXPECT_THROW(runtimeDirectory(), TransportError);
  ::setenv(kRuntimeDirectoryVariable, (std::string(pattern) + "/sub").c_str(), 1);
  // The missing subdirectory is accepted even though its parent is open to others: the mode that
  // counts is that of the directory itself.
  EXPECT_EQ(runtimeDirectory(), std::filesystem::path(pattern) / "sub");
  // A slash would lead out of the runtime directory, and 200 characters do not fit sun_path, which
  // holds 108 bytes on Linux.
  EXPECT_THROW(socketPath("a/b"), TransportError);
  EXPECT_THROW(socketPath(std::string(200, 'n')), TransportError);
  std::filesystem::remove_all(pattern);
}

TEST(ServiceStartTest, ReportsAnExecutableThatCannotStart) {
  char pattern[] = "/tmp/orlet-start-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  ::setenv(kRuntimeDirectoryVariable, pattern, 1);
  ::setenv(kServiceExecutableVariable, "/nonexistent/service", 1);
  try {
    connectOrStartService(kName, {});
    FAIL() << "connected";
  } catch (const TransportError& error) {
    // The message must name the executable, so that a wrong path can be told from a service that
    // does not answer.
    EXPECT_NE(std::string(error.what()).find("cannot start /nonexistent/service"),
              std::string::npos)
        << error.what();
  }
  std::filesystem::remove_all(pattern);
}

}  // namespace
}  // namespace transport
