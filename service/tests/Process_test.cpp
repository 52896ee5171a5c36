// The service process over the real socket: a test service executable with the scripted
// backend, started on demand by the client library, in a private runtime directory.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "service/OrletLLMCodeSigning.h"
#include "service/OrletLLMFailure.h"
#include "service/OrletLLMInterfaces.h"
#include "service/OrletLLMProgress.h"
#include "service/OrletLLMRequest.h"
#include "service/OrletLLMResponse.h"
#include "service/OrletLLMWire.h"
#include "transport/Connection.h"
#include "transport/Frame.h"
#include "transport/Listener.h"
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

// Waits for a child for at most the timeout; kills it after that. Returns its wait status.
int waitOrKill(pid_t pid, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  int status = 0;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      ADD_FAILURE() << "child " << pid << " did not end in time";
      return status;
    }
    std::this_thread::sleep_for(10ms);
  }
  return status;
}

// Spawns a program with the signals blocked (so they stay pending until it takes them) and
// its standard output into a pipe.
struct Spawned {
  pid_t pid = -1;
  int output = -1;
  std::string readAll() const {
    std::string text;
    char buffer[256];
    for (ssize_t n; (n = ::read(output, buffer, sizeof buffer)) > 0;) text.append(buffer, n);
    ::close(output);
    return text;
  }
};
Spawned spawnBlocked(std::vector<std::string> arguments, std::initializer_list<int> blocked) {
  posix_spawnattr_t attributes;
  ::posix_spawnattr_init(&attributes);
  sigset_t signals;
  sigemptyset(&signals);
  for (int signal : blocked) sigaddset(&signals, signal);
  ::posix_spawnattr_setsigmask(&attributes, &signals);
  ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
  int out[2];
  EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  ::posix_spawn_file_actions_addclose(&actions, out[0]);
  std::vector<char*> argv;
  for (auto& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  Spawned spawned;
  EXPECT_EQ(::posix_spawn(&spawned.pid, argv[0], &actions, &attributes, argv.data(), environ), 0);
  ::posix_spawn_file_actions_destroy(&actions);
  ::posix_spawnattr_destroy(&attributes);
  ::close(out[1]);
  spawned.output = out[0];
  return spawned;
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

  // The lines of the background work that ended and of the exit handler, in order.
  std::string exitMarker() {
    std::ifstream in(directory / "exit-marker");
    std::stringstream lines;
    lines << in.rdbuf();
    return lines.str();
  }
  bool exitHandlerRan() { return exitMarker().ends_with("exit handler ran\n"); }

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
  auto client = spawnBlocked({TEST_CLIENT_PATH, "--raw", file.string()}, {});
  const int status = waitOrKill(client.pid, kTimeout);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(client.readAll(),
            "response: (none)\nfailure: {\"protocolMismatch\":{\"service\":1,\"client\":2}}\n");
}

TEST_F(ProcessTest, ClientCancelsOnInterruptAndStillWaitsForTheReply) {
  auto client = spawnBlocked({TEST_CLIENT_PATH, "--model", "/m", "--user", "wait", "--no-progress"},
                             {SIGINT});
  ASSERT_EQ(::kill(client.pid, SIGINT), 0);
  const int status = waitOrKill(client.pid, kTimeout);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 15);  // cancelled
  EXPECT_EQ(client.readAll(), "");
}

TEST_F(ProcessTest, RawModeCancelsOnInterruptOrTerminationAndStillPrintsTheReply) {
  for (const int signal : {SIGINT, SIGTERM}) {
    const auto file = directory / "request.json";
    std::ofstream(file) << requestBytes("wait");
    auto client = spawnBlocked({TEST_CLIENT_PATH, "--raw", file.string()}, {SIGINT, SIGTERM});
    ASSERT_EQ(::kill(client.pid, signal), 0);
    const int status = waitOrKill(client.pid, kTimeout);
    const auto printed = client.readAll();
    ASSERT_TRUE(WIFEXITED(status)) << signal;
    EXPECT_EQ(WEXITSTATUS(status), 0) << signal;
    EXPECT_EQ(printed, "response: (none)\nfailure: {\"cancelled\":{}}\n") << signal;
  }
}

// A service whose every reply holds neither slot.
class EmptyReplies final : public transport::ListenerDelegate,
                           public transport::OrletLLMServiceProtocol {
 public:
  bool shouldAcceptNewConnection(
      transport::Listener&, const std::shared_ptr<transport::Connection>& connection) override {
    connection->setCodeSigningRequirement(
        *OrletLLMCodeSigning::requirement(OrletLLMCodeSigning::appIdentifier));
    connection->setExportedInterface(OrletLLMInterfaces::service());
    connection->setExportedObject(std::shared_ptr<OrletLLMServiceProtocol>(this, [](auto*) {}));
    connection->setRemoteObjectInterface(OrletLLMInterfaces::progress());
    connection->resume();
    return true;
  }
  void generate(Bytes, transport::Reply reply) override { reply(std::nullopt, std::nullopt); }
  void cancel(std::string) override {}
  void shutdown() override {}
};

TEST_F(ProcessTest, TheClientTakesAReplyWithNeitherSlotForTheErrorItIs) {
  EmptyReplies service;
  auto listener = transport::Listener::serviceListener(OrletLLMWire::serviceName);
  listener->setDelegate(&service);
  std::thread serving([&] { listener->resume(); });
  const auto file = directory / "request.json";
  std::ofstream(file) << requestBytes("echo");
  const std::pair<std::vector<std::string>, std::string> runs[] = {
      {{TEST_CLIENT_PATH, "--raw", file.string()}, "response: (none)\nfailure: (none)\n"},
      {{TEST_CLIENT_PATH, "--model", "/m", "--user", "u"}, ""}};
  for (const auto& [arguments, printed] : runs) {
    auto client = spawnBlocked(arguments, {});
    const int status = waitOrKill(client.pid, kTimeout);
    EXPECT_EQ(client.readAll(), printed) << arguments[1];
    ASSERT_TRUE(WIFEXITED(status)) << arguments[1];
    EXPECT_EQ(WEXITSTATUS(status), 76) << arguments[1];
  }
  listener->invalidate();
  serving.join();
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

// What a request left going after its answer ends before the exit handlers destroy what it
// uses: the shutdown waits for it.
TEST_F(ProcessTest, ShutdownWaitsForTheWorkAnAnsweredRequestLeftGoing) {
  TestClient client;
  client.generate(requestBytes("ahead"));
  const auto answer = client.waitForAnswer();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->kind(), "response");
  client.shutdown();
  const int status = waitForExit(onlyService());
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(exitMarker(), "background work finished\nexit handler ran\n");
}

// A service manager stops the service with SIGTERM: as at a shutdown, the running and the queued
// requests are answered, no connection is accepted any more and the socket file goes.
TEST_F(ProcessTest, TerminationAnswersTheRunningAndTheQueuedRequestsAndExitsWithStatusZero) {
  TestClient running;
  running.generate(requestBytes("wait"));
  ASSERT_TRUE(running.waitForProgress());
  TestClient queued;
  queued.generate(requestBytes("echo"));
  // A connection's requests are taken in order: once the unreadable one is answered, the one
  // before it waits behind the running one.
  queued.generate("not json");
  const auto unreadable = queued.waitForAnswer(0);
  ASSERT_TRUE(unreadable);
  ASSERT_EQ(unreadable->kind(), "engine");
  const pid_t service = onlyService();
  ASSERT_EQ(::kill(service, SIGTERM), 0);
  const auto runningAnswer = running.waitForAnswer();
  const auto queuedAnswer = queued.waitForAnswer(1);
  ASSERT_TRUE(runningAnswer && queuedAnswer);
  EXPECT_EQ(runningAnswer->kind(), "cancelled");
  EXPECT_EQ(queuedAnswer->kind(), "cancelled");
  const int status = waitForExit(service);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(exitHandlerRan());
  EXPECT_FALSE(fs::exists(fs::symlink_status(transport::socketPath(OrletLLMWire::serviceName))));
}

// A compilation given up on that ignores its stop flag still reads tables of static storage when
// the service exits: the exit, its answers sent, destroys nothing under it.
TEST_F(ProcessTest, AShutdownWithAnAbandonedCompilationRunningDestroysNothingItUses) {
  TestClient client;
  client.generate(requestBytes("abandoned"));
  ASSERT_TRUE(client.waitForProgress());
  client.shutdown();
  const auto answer = client.waitForAnswer();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->kind(), "cancelled");
  const int status = waitForExit(onlyService());
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(exitMarker(), "");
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

// The tasks (threads of every process) whose real user is `user`, as the kernel counts them
// against the thread limit: whatever threads a process's runtime starts of its own (a sanitizer's
// background thread, in the service and in a process forked from this one) count too.
int tasksOf(uid_t user) {
  int count = 0;
  std::error_code error;
  for (fs::directory_iterator process("/proc", error), end; !error && process != end;
       process.increment(error)) {
    const auto name = process->path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code gone;
    for (fs::directory_iterator task(process->path() / "task", gone); !gone && task != end;
         task.increment(gone)) {
      std::ifstream status(task->path() / "status");
      for (std::string line; std::getline(status, line);) {
        if (line.rfind("Uid:", 0) != 0) continue;
        if (std::stoul(line.substr(4)) == user) ++count;
        break;
      }
    }
  }
  return count;
}

// The thread sanitizer's options with the suppressions file they name copied into folder: a
// process of another user cannot read the checkout's file where the checkout lies in a folder
// closed to others, and the sanitizer's runtime ends such a process before main. Absent
// without such options.
std::optional<std::string> optionsWithSuppressionsIn(const fs::path& folder) {
  const char* options = std::getenv("TSAN_OPTIONS");
  if (!options) return std::nullopt;
  std::string text = options;
  const std::string key = "suppressions=";
  std::size_t at = 0;
  while ((at = text.find(key, at)) != std::string::npos && at > 0 && text[at - 1] != ':') ++at;
  if (at == std::string::npos) return std::nullopt;
  const std::size_t start = at + key.size();
  const std::size_t end = text.find(':', start);
  const std::size_t length = (end == std::string::npos ? text.size() : end) - start;
  const fs::path copy = folder / "tsan.supp";
  fs::copy_file(text.substr(start, length), copy);
  return text.replace(start, length, copy.string());
}

// Reads frames from a raw connection until count replies arrived; returns the kind of each
// ("response" or the failure's case), fewer when the connection ended first.
std::vector<std::string> readReplies(const transport::Socket& raw, std::size_t count) {
  std::vector<std::string> kinds;
  while (kinds.size() < count) {
    const auto frame = transport::readFrame(raw.get());
    if (!frame) break;
    if (const auto* reply = std::get_if<transport::ReplyFrame>(&*frame)) {
      kinds.push_back(
          reply->response ? "response"
          : reply->failure
              ? std::string(OrletLLMWire::decode<OrletLLMFailure>(*reply->failure).caseName())
              : "empty");
    }
  }
  return kinds;
}

// Reports a failed step of the flood (from the child process, which cannot assert).
int failed(const std::string& step) {
  std::fprintf(stderr, "flood: %s\n", step.c_str());
  return 1;
}

// The flood and the storm, run as a user of their own (so that the thread limit counts only
// this scenario's threads); returns 0 when the service came through.
int floodAndStorm(const fs::path& home) {
  using transport::Socket;
  const auto name = std::string(OrletLLMWire::serviceName);
  Socket first = transport::connectOrStartService(name, {});
  if (!first.valid()) return failed("the service could not be started");
  const auto accepted = transport::readFrame(first.get());
  if (!accepted || !std::holds_alternative<transport::AcceptedFrame>(*accepted))
    return failed("the first connection was not accepted");
  pid_t service = 0;
  std::ifstream(home / "starts") >> service;
  if (service <= 0) return failed("the service did not log its start");
  // One request first: the job's worker thread, which the service keeps from its first request
  // on, has started before the threads are counted, and so has whatever the runtime (a
  // sanitizer's background thread) starts of its own once the process runs threads.
  transport::writeAll(first.get(),
                      transport::encodeFrame(transport::GenerateFrame{0, requestBytes("echo")}));
  if (readReplies(first, 1) != std::vector<std::string>{"response"})
    return failed("the first request was not answered");
  // Room for a few more connections beyond this one: the rest must be refused. Threads the
  // service starts after the count take some of the room, so where none of the flood was
  // served the room grows and the flood comes again.
  // Only the soft limit is set: a user without privileges may raise it again up to the hard
  // one, not the hard one itself.
  rlimit initial{};
  if (::prlimit(service, RLIMIT_NPROC, nullptr, &initial) != 0) return failed("prlimit failed");
  std::vector<Socket> flood;
  for (const rlim_t room : {4, 8, 16}) {
    flood.clear();
    const auto threads = static_cast<rlim_t>(tasksOf(::getuid())) + room;
    if (initial.rlim_max != RLIM_INFINITY && threads > initial.rlim_max)
      return failed("the thread limit's hard bound leaves no room");
    const rlimit limit{threads, initial.rlim_max};
    if (::prlimit(service, RLIMIT_NPROC, &limit, nullptr) != 0)
      return failed(std::string("prlimit failed: ") + std::strerror(errno));
    // The flood: connections that send nothing, part of a frame, or close at once.
    for (int i = 0; i < 60; ++i) {
      Socket raw = transport::connectTo(transport::socketPath(name));
      if (!raw.valid()) return failed("the service stopped listening during the flood");
      if (i % 3 == 1) transport::writeAll(raw.get(), std::string("\0\0\1\0\x01", 5));
      if (i % 3 != 2) flood.push_back(std::move(raw));
    }
    // The limit bites: some of the flood was served, the rest closed before `accepted`.
    int refused = 0;
    for (const auto& raw : flood) {
      if (!transport::readFrame(raw.get())) ++refused;
    }
    if (refused == 0) return failed("the thread limit did not bite");
    if (refused < static_cast<int>(flood.size())) break;
    if (room == 16) return failed("the flood was not served at all");
  }
  // The storm: requests, each cancelled at once, while the flood holds the threads.
  constexpr int kStorm = 100;
  for (int i = 0; i < kStorm; ++i) {
    const auto id = uuid::UUID::random();
    transport::writeAll(first.get(), transport::encodeFrame(transport::GenerateFrame{
                                         static_cast<std::uint64_t>(i), requestBytes("wait", id)}));
    transport::writeAll(first.get(),
                        transport::encodeFrame(transport::CancelFrame{id.uuidString()}));
  }
  const auto kinds = readReplies(first, kStorm);
  if (kinds.size() != kStorm) return failed("requests of the storm went unanswered");
  for (const auto& kind : kinds) {
    if (kind != "cancelled" && kind != "engine") return failed("a storm request got " + kind);
  }
  flood.clear();
  first = Socket();

  // Once the flood is gone, a new client is served again.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  for (;;) {
    if (std::chrono::steady_clock::now() > deadline)
      return failed("no connection was served after the flood");
    Socket next = transport::connectTo(transport::socketPath(name));
    const auto frame = next.valid() ? transport::readFrame(next.get()) : std::nullopt;
    if (!frame) {
      std::this_thread::sleep_for(50ms);
      continue;
    }
    transport::writeAll(next.get(),
                        transport::encodeFrame(transport::GenerateFrame{1, requestBytes("echo")}));
    const auto answer = readReplies(next, 1);
    if (answer != std::vector<std::string>{"response"})
      return failed("a request after the flood was not answered");
    break;
  }
  return ::kill(service, 0) == 0 ? 0 : failed("the service ended");
}

TEST_F(ProcessTest, AFloodAndACancelStormUnderAThreadLimitLeaveTheServiceAnswering) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the scenario as a user of its own";
  // A user id nobody else runs as, and a home for its runtime directory and service.
  const uid_t user = 200000 + static_cast<uid_t>(::getpid() % 100000);
  const fs::path home = directory / "flood";
  fs::create_directory(home);
  fs::copy_file(TEST_SERVICE_PATH, home / "service");
  ASSERT_EQ(::chmod(directory.c_str(), 0711), 0);
  ASSERT_EQ(::chown(home.c_str(), user, user), 0);
  ASSERT_EQ(::chmod(home.c_str(), 0700), 0);
  ASSERT_EQ(::chown((home / "service").c_str(), user, user), 0);
  ::setenv(transport::kRuntimeDirectoryVariable, home.c_str(), 1);
  ::setenv(transport::kServiceExecutableVariable, (home / "service").c_str(), 1);
  ::setenv("ORLET_TEST_START_LOG", (home / "starts").c_str(), 1);
  ::setenv("ORLET_TEST_FRAME_MS", "300", 1);
  const auto sanitizerOptions = optionsWithSuppressionsIn(home);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (sanitizerOptions) ::setenv("TSAN_OPTIONS", sanitizerOptions->c_str(), 1);
    if (::setgroups(0, nullptr) != 0 || ::setgid(user) != 0 || ::setuid(user) != 0) ::_exit(2);
    // Changing the user made the process undumpable, which would hide it from the peer check.
    ::prctl(PR_SET_DUMPABLE, 1);
    ::_exit(floodAndStorm(home));
  }
  const int status = waitOrKill(child, 120s);
  pid_t service = 0;
  std::ifstream(home / "starts") >> service;
  if (service > 0) {
    ::kill(service, SIGKILL);
    ::waitpid(service, nullptr, 0);
  }
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "see the step reported above";
}

}  // namespace
}  // namespace service
