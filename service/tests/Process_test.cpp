// The service process over the real socket: a test service executable with the scripted
// backend, started on demand by the client library, in a private runtime directory.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include "service/OrletLLMFailure.h"
#include "service/OrletLLMProgress.h"
#include "service/OrletLLMRequest.h"
#include "service/OrletLLMResponse.h"
#include "service/OrletLLMWire.h"
#include "transport/RuntimeDirectory.h"
#include "transport/ServiceConnection.h"
#include "transport/Socket.h"

extern char** environ;

namespace service {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr auto kTimeout = 60s;

Bytes requestBytes(const std::string& script, uuid::UUID id = uuid::UUID::random()) {
  return OrletLLMWire::encode(OrletLLMRequest(id, "/models/m", "system", script, std::nullopt,
                                              std::nullopt,
                                              {16, std::nullopt, std::nullopt, std::nullopt}));
}

// One connection of the client application with its calls.
class TestClient {
 public:
  struct Answer {
    std::optional<Bytes> response;
    std::optional<Bytes> failure;
    std::string kind() const {
      if (response) return "response";
      if (failure) return std::string(OrletLLMWire::decode<OrletLLMFailure>(*failure).caseName());
      return "empty";
    }
  };

  TestClient() {
    connection_ = transport::ServiceConnection::create(std::string(OrletLLMWire::serviceName));
    connection_->setExportedObject(std::make_shared<Progress>(this));
    connection_->setInvalidationHandler([this] {
      {
        std::lock_guard lock(mutex_);
        invalidated_ = true;
      }
      changed_.notify_all();
    });
    connection_->resume();
    proxy_ = connection_->remoteObjectProxyWithErrorHandler([](const std::string&) {});
  }

  void generate(Bytes bytes) {
    proxy_->generate(std::move(bytes), [this](std::optional<Bytes> r, std::optional<Bytes> f) {
      {
        std::lock_guard lock(mutex_);
        answers_.push_back({std::move(r), std::move(f)});
      }
      changed_.notify_all();
    });
  }
  void cancel(const uuid::UUID& id) { proxy_->cancel(id.uuidString()); }
  void shutdown() { proxy_->shutdown(); }
  void close() { connection_->invalidate(); }
  bool waitForAcceptance() { return connection_->waitForAcceptance(kTimeout); }

  // The next answer, or none when the connection ended first.
  std::optional<Answer> waitForAnswer(std::size_t index = 0) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, kTimeout, [&] { return answers_.size() > index || invalidated_; });
    if (answers_.size() > index) return answers_[index];
    return std::nullopt;
  }
  bool waitForInvalidation() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kTimeout, [&] { return invalidated_; });
  }
  // Blocks until the first progress report arrived: the request is running.
  bool waitForProgress() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kTimeout, [&] { return !progress_.empty() || invalidated_; }) &&
           !progress_.empty();
  }
  std::size_t answerCount() {
    std::lock_guard lock(mutex_);
    return answers_.size();
  }
  std::vector<Bytes> progress() {
    std::lock_guard lock(mutex_);
    return progress_;
  }

 private:
  struct Progress final : transport::OrletLLMProgressProtocol {
    explicit Progress(TestClient* client) : client(client) {}
    void progress(Bytes bytes) override {
      {
        std::lock_guard lock(client->mutex_);
        client->progress_.push_back(std::move(bytes));
      }
      client->changed_.notify_all();
    }
    TestClient* client;
  };

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Answer> answers_;
  std::vector<Bytes> progress_;
  bool invalidated_ = false;
  std::shared_ptr<transport::ServiceConnection> connection_;
  std::shared_ptr<transport::OrletLLMServiceProtocol> proxy_;
};

class ProcessTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Services started by the client library are reparented to this process, which
    // reaps them and reads their exit status.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  }

  void SetUp() override {
    char pattern[] = "/tmp/orlet-process-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    directory = pattern;
    ::setenv(transport::kRuntimeDirectoryVariable, pattern, 1);
    ::setenv(transport::kServiceExecutableVariable, TEST_SERVICE_PATH, 1);
    ::setenv("ORLET_TEST_EXIT_MARKER", (directory / "exit-marker").c_str(), 1);
    ::setenv("ORLET_TEST_START_LOG", (directory / "starts").c_str(), 1);
    ::setenv("ORLET_TEST_IDLE_MS", "20000", 1);
    ::setenv("ORLET_TEST_GRACE_MS", "20000", 1);
  }

  void TearDown() override {
    for (const pid_t pid : startedServices()) {
      if (!reaped.contains(pid)) ::kill(pid, SIGKILL);
    }
    // Reap every child and every reparented service that is left.
    while (::waitpid(-1, nullptr, 0) > 0) {
    }
    std::error_code ignored;
    fs::remove_all(directory, ignored);
  }

  std::vector<pid_t> startedServices() {
    std::vector<pid_t> pids;
    std::ifstream in(directory / "starts");
    for (pid_t pid; in >> pid;) pids.push_back(pid);
    return pids;
  }

  // Waits for the service to end and returns its wait status.
  int waitForExit(pid_t pid) {
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    EXPECT_GE(pidfd, 0);
    pollfd entry{pidfd, POLLIN, 0};
    EXPECT_EQ(::poll(&entry, 1, static_cast<int>(std::chrono::milliseconds(kTimeout).count())), 1)
        << "service did not exit";
    ::close(pidfd);
    int status = 0;
    EXPECT_EQ(::waitpid(pid, &status, 0), pid);
    reaped.insert(pid);
    return status;
  }

  // The only service started in this test.
  pid_t onlyService() {
    const auto pids = startedServices();
    EXPECT_EQ(pids.size(), 1u);
    return pids.empty() ? -1 : pids.front();
  }

  bool exitHandlerRan() { return fs::exists(directory / "exit-marker"); }

  // Runs an executable with arguments; returns its wait status.
  static int run(const char* path, std::vector<std::string> arguments) {
    std::vector<char*> argv{const_cast<char*>(path)};
    for (auto& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    EXPECT_EQ(::posix_spawn(&pid, path, nullptr, nullptr, argv.data(), environ), 0);
    int status = 0;
    EXPECT_EQ(::waitpid(pid, &status, 0), pid);
    return status;
  }

  fs::path directory;
  std::set<pid_t> reaped;
};

TEST_F(ProcessTest, RawModePrintsBothReplySlots) {
  const auto file = directory / "request.json";
  std::ofstream(file) << R"({"protocolVersion":2,"anything":"else"})";
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  ::posix_spawn_file_actions_addclose(&actions, out[0]);
  std::vector<std::string> arguments{TEST_CLIENT_PATH, "--raw", file.string()};
  std::vector<char*> argv;
  for (auto& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  ASSERT_EQ(::posix_spawn(&pid, TEST_CLIENT_PATH, &actions, nullptr, argv.data(), environ), 0);
  ::posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  std::string printed;
  char buffer[256];
  for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) printed.append(buffer, n);
  ::close(out[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(printed,
            "response: (none)\nfailure: {\"protocolMismatch\":{\"service\":1,\"client\":2}}\n");
}

TEST_F(ProcessTest, ClientCancelsOnInterruptAndStillWaitsForTheReply) {
  // Spawned with the interrupt blocked, so it stays pending until the client takes it.
  posix_spawnattr_t attributes;
  ASSERT_EQ(::posix_spawnattr_init(&attributes), 0);
  sigset_t interrupt;
  sigemptyset(&interrupt);
  sigaddset(&interrupt, SIGINT);
  ASSERT_EQ(::posix_spawnattr_setsigmask(&attributes, &interrupt), 0);
  ASSERT_EQ(::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK), 0);
  std::vector<std::string> arguments{TEST_CLIENT_PATH, "--model", "/m",
                                     "--user",         "wait",    "--no-progress"};
  std::vector<char*> argv;
  for (auto& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  ASSERT_EQ(::posix_spawn(&pid, TEST_CLIENT_PATH, nullptr, &attributes, argv.data(), environ), 0);
  ::posix_spawnattr_destroy(&attributes);
  ASSERT_EQ(::kill(pid, SIGINT), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 15);  // cancelled
}

TEST_F(ProcessTest, AnswersARequestAndRelaysProgress) {
  TestClient client;
  const auto id = uuid::UUID::random();
  client.generate(requestBytes("progress", id));
  const auto answer = client.waitForAnswer();
  ASSERT_TRUE(answer);
  ASSERT_EQ(answer->kind(), "response");
  EXPECT_EQ(OrletLLMWire::decode<OrletLLMResponse>(*answer->response).id, id);
  const auto progress = client.progress();
  ASSERT_EQ(progress.size(), 4u);
  EXPECT_EQ(OrletLLMWire::decode<OrletLLMProgress>(progress[1]),
            (OrletLLMProgress{id, OrletLLMProgress::Stage::reading(1, 2)}));
}

TEST_F(ProcessTest, ProtocolMismatchAndUnreadableRequestsAreAnsweredAtOnce) {
  TestClient busy;
  const auto running = uuid::UUID::random();
  busy.generate(requestBytes("wait", running));
  ASSERT_TRUE(busy.waitForProgress());
  TestClient client;
  client.generate(R"({"protocolVersion":2})");
  client.generate("not json");
  const auto mismatch = client.waitForAnswer(0);
  const auto unreadable = client.waitForAnswer(1);
  ASSERT_TRUE(mismatch && unreadable);
  EXPECT_EQ(OrletLLMWire::decode<OrletLLMFailure>(*mismatch->failure),
            OrletLLMFailure::protocolMismatch(1, 2));
  const auto failure = OrletLLMWire::decode<OrletLLMFailure>(*unreadable->failure);
  ASSERT_TRUE(failure.is<OrletLLMFailure::Engine>());
  EXPECT_TRUE(failure.get<OrletLLMFailure::Engine>()->detail.starts_with("unreadable request: "));
  EXPECT_EQ(busy.answerCount(), 0u);  // still running: the answers did not queue behind it
  busy.cancel(running);
  const auto cancelled = busy.waitForAnswer();
  ASSERT_TRUE(cancelled);
  EXPECT_EQ(cancelled->kind(), "cancelled");
}

TEST_F(ProcessTest, BurstOfClientsWithCancelsAndDroppedConnections) {
  constexpr int kClients = 12;
  std::vector<std::unique_ptr<TestClient>> clients(kClients);
  std::vector<std::thread> threads;
  std::vector<std::string> expected(kClients);
  for (int i = 0; i < kClients; ++i) {
    threads.emplace_back([&, i] {
      clients[i] = std::make_unique<TestClient>();
      const auto id = uuid::UUID::random();
      switch (i % 4) {
        case 0:
        case 1:
          clients[i]->generate(requestBytes("echo", id));
          expected[i] = "response";
          break;
        case 2:
          clients[i]->generate(requestBytes("wait", id));
          clients[i]->cancel(id);
          expected[i] = "cancelled";
          break;
        case 3:
          clients[i]->generate(requestBytes("wait", id));
          ASSERT_TRUE(clients[i]->waitForAcceptance());
          clients[i]->close();
          expected[i] = "dropped";
          break;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (int i = 0; i < kClients; ++i) {
    if (expected[i] == "dropped") continue;
    const auto answer = clients[i]->waitForAnswer();
    ASSERT_TRUE(answer) << "client " << i << " got no answer";
    EXPECT_EQ(answer->kind(), expected[i]) << "client " << i;
  }
  // Everybody raced to start the service; exactly one was started, and it still serves.
  TestClient last;
  last.generate(requestBytes("echo"));
  const auto answer = last.waitForAnswer();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->kind(), "response");
  for (int i = 0; i < kClients; ++i) {
    if (expected[i] != "dropped") {
      EXPECT_EQ(clients[i]->answerCount(), 1u) << "client " << i;
    }
  }
  EXPECT_EQ(startedServices().size(), 1u);
}

TEST_F(ProcessTest, RefusesPeersWithAnotherIdentity) {
  TestClient client;
  ASSERT_TRUE(client.waitForAcceptance());
  const std::vector<std::string> arguments{"--model", "/m", "--user", "echo", "--no-progress"};
  for (const char* path : {TEST_WRONG_IDENTIFIER_PATH, TEST_WRONG_TEAM_PATH}) {
    const int status = run(path, arguments);
    ASSERT_TRUE(WIFEXITED(status)) << path;
    EXPECT_EQ(WEXITSTATUS(status), 69) << path;
  }
  const int status = run(TEST_CLIENT_PATH, arguments);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(startedServices().size(), 1u);
}

TEST_F(ProcessTest, WithoutTeamEveryConnectionIsRefusedAndTheServiceExitsWhenIdle) {
  ::setenv(transport::kServiceExecutableVariable, TEST_SERVICE_NOTEAM_PATH, 1);
  ::setenv("ORLET_TEST_IDLE_MS", "1000", 1);
  TestClient client;
  client.generate(requestBytes("echo"));
  EXPECT_FALSE(client.waitForAnswer());
  EXPECT_TRUE(client.waitForInvalidation());
  const int status = waitForExit(onlyService());
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(exitHandlerRan());
}

TEST_F(ProcessTest, ExitsWithStatusZeroWhenIdle) {
  ::setenv("ORLET_TEST_IDLE_MS", "300", 1);
  TestClient client;
  client.generate(requestBytes("echo"));
  ASSERT_TRUE(client.waitForAnswer());
  EXPECT_TRUE(client.waitForInvalidation());
  const int status = waitForExit(onlyService());
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(exitHandlerRan());
}

TEST_F(ProcessTest, ShutdownCancelsTheRunningJobRepliesAndExitsWithStatusZero) {
  TestClient client;
  const auto id = uuid::UUID::random();
  client.generate(requestBytes("wait", id));
  client.shutdown();
  const auto answer = client.waitForAnswer();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->kind(), "cancelled");
  const int status = waitForExit(onlyService());
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(exitHandlerRan());
  // The next client starts a new service.
  TestClient next;
  next.generate(requestBytes("echo"));
  const auto again = next.waitForAnswer();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->kind(), "response");
}

TEST_F(ProcessTest, StuckCancelExitsWithStatusOneWithoutExitHandlers) {
  ::setenv("ORLET_TEST_GRACE_MS", "300", 1);
  TestClient stuck;
  const auto id = uuid::UUID::random();
  stuck.generate(requestBytes("stuck", id));
  ASSERT_TRUE(stuck.waitForProgress());
  TestClient waiting;
  waiting.generate(requestBytes("echo"));
  ASSERT_TRUE(waiting.waitForAcceptance());
  stuck.cancel(id);
  const auto answer = waiting.waitForAnswer();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->kind(), "serviceRestarting");
  const int status = waitForExit(onlyService());
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_FALSE(exitHandlerRan());
  EXPECT_FALSE(stuck.waitForAnswer());
}

}  // namespace
}  // namespace service
