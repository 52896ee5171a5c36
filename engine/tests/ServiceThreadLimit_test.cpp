// The shipped service with the real model under a thread limit set on its process, as a client
// of its own user sees it: requests that run out of threads fail with a typed failure, the
// service goes on answering, answers once threads are there again, and exits when told to.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <mlx/memory.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "service/OrletLLMFailure.h"
#include "service/OrletLLMRequest.h"
#include "service/OrletLLMWire.h"
#include "support/ModelFolderVariant.h"
#include "test-support/TempFolder.h"
#include "test-support/ThreadLimit.h"
#include "transport/Frame.h"
#include "transport/RuntimeDirectory.h"
#include "transport/ServiceConnection.h"
#include "transport/Socket.h"

namespace engine {
namespace {

namespace fs = std::filesystem;
using service::OrletLLMFailure;
using test_support::failedStep;
using test_support::threadsOf;

std::string requestBytes(const fs::path& model) {
  return service::OrletLLMWire::encode(
      service::OrletLLMRequest(uuid::UUID::random(), model.string(), "Answer with one word.",
                               "What is the capital of France?", std::nullopt, std::nullopt,
                               {4, std::nullopt, std::nullopt, std::nullopt}));
}

// The next reply on the connection: "response" or the failure's case, "" when it ended first;
// with the failure's description.
std::pair<std::string, std::string> nextReply(const transport::Socket& socket) {
  for (;;) {
    const auto frame = transport::readFrame(socket.get());
    if (!frame) return {"", ""};
    if (const auto* reply = std::get_if<transport::ReplyFrame>(&*frame)) {
      if (reply->response) return {"response", ""};
      if (reply->failure) {
        const auto failure = service::OrletLLMWire::decode<OrletLLMFailure>(*reply->failure);
        return {std::string(failure.caseName()), failure.what()};
      }
      return {"empty", ""};
    }
  }
}

// Run as the user of its own; returns 0 when the service came through.
int scenario(const fs::path& model) {
  const auto name = std::string(service::OrletLLMWire::serviceName);
  transport::Socket socket = transport::connectOrStartService(name, {});
  if (!socket.valid()) return failedStep(2, "the service could not be started");
  const auto accepted = transport::readFrame(socket.get());
  if (!accepted || !std::holds_alternative<transport::AcceptedFrame>(*accepted))
    return failedStep(3, "the connection was not accepted");
  ucred peer{};
  socklen_t size = sizeof peer;
  if (::getsockopt(socket.get(), SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || peer.pid <= 0)
    return failedStep(4, "the service's process is unknown");
  const pid_t service = peer.pid;
  std::ofstream(model.parent_path() / "service.pid") << service;
  rlimit original{};
  if (::prlimit(service, RLIMIT_NPROC, nullptr, &original) != 0)
    return failedStep(5, "the limit cannot be read");

  // Room for a few threads more than the user runs now, the first request included (the thread
  // pools of the model code start then).
  std::uint64_t id = 0;
  for (int more = 0; more <= 12; ++more) {
    const rlimit limit{static_cast<rlim_t>(threadsOf(service) + threadsOf(::getpid()) + more),
                       original.rlim_max};
    if (::prlimit(service, RLIMIT_NPROC, &limit, nullptr) != 0)
      return failedStep(6, "the limit cannot be set");
    transport::writeAll(
        socket.get(), transport::encodeFrame(transport::GenerateFrame{++id, requestBytes(model)}));
    const auto [kind, description] = nextReply(socket);
    std::fprintf(stderr, "%d more threads: %s\n", more,
                 description.empty() ? kind.c_str() : description.c_str());
    static const std::set<std::string> typed{"response", "outputIncomplete", "modelUnreadable",
                                             "engine"};
    if (!typed.contains(kind))
      return failedStep(7, std::to_string(more) + " more threads: the reply was '" + kind + "'");
    // The system's text for a thread it would not start says nothing of threads.
    if (description.find("Resource temporarily unavailable") != std::string::npos &&
        description.find("thread") == std::string::npos)
      return failedStep(12, std::to_string(more) + " more threads: the reply was " + description);
  }
  if (::prlimit(service, RLIMIT_NPROC, &original, nullptr) != 0)
    return failedStep(8, "the limit cannot be lifted");
  transport::writeAll(socket.get(),
                      transport::encodeFrame(transport::GenerateFrame{++id, requestBytes(model)}));
  const auto kind = nextReply(socket).first;
  if (kind != "response" && kind != "outputIncomplete")
    return failedStep(9, "with threads again, the reply was '" + kind + "'");

  // Told to stop, it exits: nothing that failed to start is waited for.
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, service, 0));
  if (pidfd < 0) return failedStep(10, "the service cannot be watched");
  transport::writeAll(socket.get(), transport::encodeFrame(transport::ShutdownFrame{}));
  pollfd entry{pidfd, POLLIN, 0};
  if (::poll(&entry, 1, 120'000) != 1) return failedStep(11, "the service did not exit");
  return 0;
}

// A home that user may read and write: the service and the array framework's library (and the
// ones beside it) copied from folders that user cannot read, found first through the library
// path; with the real model folder when asked. Sets the runtime folder and the service executable
// of the client library to ones in it.
fs::path homeForTheUser(const test_support::TempFolder& folder, bool withModel) {
  const uid_t user = test_support::userOfItsOwn();
  const fs::path home = folder.path() / "home";
  fs::create_directories(home);
  if (withModel) {
    fs::create_directories(home / "model");
    for (const auto& entry : fs::directory_iterator(testing::realModelFolder()))
      fs::copy_file(entry.path(), home / "model" / entry.path().filename());
  }
  fs::copy_file(SERVICE_PATH, home / "service");
  Dl_info library{};
  EXPECT_NE(::dladdr(reinterpret_cast<void*>(&mlx::core::get_active_memory), &library), 0);
  const fs::path framework = fs::path(library.dli_fname).parent_path();
  fs::create_directories(home / "lib" / "mlx" / "lib");
  fs::copy_file(library.dli_fname,
                home / "lib" / "mlx" / "lib" / fs::path(library.dli_fname).filename());
  if (fs::exists(framework / ".." / ".." / "mlx_cpu.libs"))
    fs::copy(framework / ".." / ".." / "mlx_cpu.libs", home / "lib" / "mlx_cpu.libs");
  ::setenv("LD_LIBRARY_PATH", (home / "lib" / "mlx" / "lib").c_str(), 1);
  EXPECT_EQ(::chmod(folder.path().c_str(), 0711), 0);
  for (const auto& entry : fs::recursive_directory_iterator(home))
    EXPECT_EQ(::chown(entry.path().c_str(), user, user), 0);
  EXPECT_EQ(::chown(home.c_str(), user, user), 0);
  EXPECT_EQ(::chmod(home.c_str(), 0700), 0);
  ::setenv(transport::kRuntimeDirectoryVariable, home.c_str(), 1);
  ::setenv(transport::kServiceExecutableVariable, (home / "service").c_str(), 1);
  return home;
}

TEST(ServiceThreadLimit, RequestsOutOfThreadsFailTypedAndTheServiceGoesOnAndExits) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the client as a user of its own";
  if (!testing::haveRealModelFolder())
    GTEST_SKIP() << "the model folder of setup is not at " << testing::realModelFolder();
  // The service the client starts is reparented to this process, which reaps it.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  // That user must reach the folder: not below this process's private compile directory, which
  // the temporary-directory variable names once the array framework's compiler is set up.
  test_support::TempFolder folder("/tmp");
  const fs::path home = homeForTheUser(folder, true);

  const int code = test_support::runAsUserOfItsOwn(
      [&] {
        // Changing the user made the process undumpable, which would hide it from the peer check.
        ::prctl(PR_SET_DUMPABLE, 1);
        return scenario(home / "model");
      },
      std::chrono::seconds(600));
  // Reap the service, killed first when it is still there.
  pid_t service = 0;
  std::ifstream(home / "service.pid") >> service;
  int status = 0;
  if (service > 0 && ::waitpid(service, &status, WNOHANG) == 0) {
    ::kill(service, SIGKILL);
    ::waitpid(service, &status, 0);
    ADD_FAILURE() << "the service was still running";
  } else if (service > 0) {
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "service status " << status;
  }
  EXPECT_EQ(code, 0) << "see the failed step above";
}

// Run as the user of its own: starts the service with room for `threads` threads beyond this
// process's one and either sees it exit with the failure status, its reason logged, or, once it
// listens (it started; whether it can serve with so few threads is another test's), ends it.
// Returns 0 when it ended one of those ways.
int startUnderALimit(const fs::path& home, int threads) {
  const fs::path log = home / ("start-" + std::to_string(threads) + ".log");
  const pid_t service = ::fork();
  if (service < 0) return failedStep(2, "fork failed");
  if (service == 0) {
    const rlimit limit{static_cast<rlim_t>(threads + 1), static_cast<rlim_t>(threads + 1)};
    const int output = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (output < 0 || ::dup2(output, STDOUT_FILENO) < 0 || ::dup2(output, STDERR_FILENO) < 0 ||
        ::setrlimit(RLIMIT_NPROC, &limit) != 0)
      ::_exit(120);
    const std::string path = (home / "service").string();
    char* const argv[] = {const_cast<char*>(path.c_str()), nullptr};
    ::execv(path.c_str(), argv);
    ::_exit(121);
  }
  const auto socket = transport::socketPath(service::OrletLLMWire::serviceName);
  int status = 0;
  for (;;) {
    if (::waitpid(service, &status, WNOHANG) == service) break;
    if (transport::connectTo(socket).valid()) {
      ::kill(service, SIGKILL);
      ::waitpid(service, &status, 0);
      fs::remove(socket);
      return 0;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::ifstream in(log);
  const std::string logged((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 2)
    return failedStep(4, std::to_string(threads) + " threads: the service ended with status " +
                             std::to_string(status) + ": " + logged);
  // Its log goes to the journal where there is one, else to standard error.
  if (!fs::exists("/run/systemd/journal/socket") &&
      logged.find("cannot start: ") == std::string::npos)
    return failedStep(5, std::to_string(threads) + " threads: no reason logged: " + logged);
  return 0;
}

TEST(ServiceThreadLimit, StartingOutOfThreadsEndsWithItsReasonAndTheFailureStatus) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the service as a user of its own";
  test_support::TempFolder folder("/tmp");
  const fs::path home = homeForTheUser(folder, false);
  for (int threads = 1; threads <= 10; ++threads) {
    SCOPED_TRACE(threads);
    EXPECT_EQ(test_support::runAsUserOfItsOwn([&] { return startUnderALimit(home, threads); }), 0)
        << "see the failed step above";
  }
}

}  // namespace
}  // namespace engine
