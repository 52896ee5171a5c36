// The shipped service with the real model under a thread limit set on its process, as a client
// of its own user sees it: requests that run out of threads fail with a typed failure, the
// service goes on answering, answers once threads are there again, and exits when told to.
#include <dlfcn.h>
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
#include <set>
#include <string>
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

// The next reply on the connection: "response" or the failure's case, "" when it ended first.
std::string nextReply(const transport::Socket& socket) {
  for (;;) {
    const auto frame = transport::readFrame(socket.get());
    if (!frame) return "";
    if (const auto* reply = std::get_if<transport::ReplyFrame>(&*frame)) {
      if (reply->response) return "response";
      if (reply->failure)
        return std::string(
            service::OrletLLMWire::decode<OrletLLMFailure>(*reply->failure).caseName());
      return "empty";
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
    const auto kind = nextReply(socket);
    std::fprintf(stderr, "%d more threads: %s\n", more, kind.c_str());
    static const std::set<std::string> typed{"response", "outputIncomplete", "modelUnreadable",
                                             "engine"};
    if (!typed.contains(kind))
      return failedStep(7, std::to_string(more) + " more threads: the reply was '" + kind + "'");
  }
  if (::prlimit(service, RLIMIT_NPROC, &original, nullptr) != 0)
    return failedStep(8, "the limit cannot be lifted");
  transport::writeAll(socket.get(),
                      transport::encodeFrame(transport::GenerateFrame{++id, requestBytes(model)}));
  const auto kind = nextReply(socket);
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

TEST(ServiceThreadLimit, RequestsOutOfThreadsFailTypedAndTheServiceGoesOnAndExits) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the client as a user of its own";
  if (!testing::haveRealModelFolder())
    GTEST_SKIP() << "the model folder of setup is not at " << testing::realModelFolder();
  // The service the client starts is reparented to this process, which reaps it.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  const uid_t user = test_support::userOfItsOwn();
  // That user must reach the folder: not below this process's private compile directory, which
  // the temporary-directory variable names once the array framework's compiler is set up.
  test_support::TempFolder folder("/tmp");
  const fs::path home = folder.path() / "home";
  fs::create_directories(home / "model");
  for (const auto& entry : fs::directory_iterator(testing::realModelFolder()))
    fs::copy_file(entry.path(), home / "model" / entry.path().filename());
  fs::copy_file(SERVICE_PATH, home / "service");
  // The array framework's library and the ones beside it, from a folder that user cannot read:
  // a copy in the same layout, found first through the library path.
  Dl_info library{};
  ASSERT_NE(::dladdr(reinterpret_cast<void*>(&mlx::core::get_active_memory), &library), 0);
  const fs::path framework = fs::path(library.dli_fname).parent_path();
  fs::create_directories(home / "lib" / "mlx" / "lib");
  fs::copy_file(library.dli_fname,
                home / "lib" / "mlx" / "lib" / fs::path(library.dli_fname).filename());
  if (fs::exists(framework / ".." / ".." / "mlx_cpu.libs"))
    fs::copy(framework / ".." / ".." / "mlx_cpu.libs", home / "lib" / "mlx_cpu.libs");
  ::setenv("LD_LIBRARY_PATH", (home / "lib" / "mlx" / "lib").c_str(), 1);
  ASSERT_EQ(::chmod(folder.path().c_str(), 0711), 0);
  for (const auto& entry : fs::recursive_directory_iterator(home))
    ASSERT_EQ(::chown(entry.path().c_str(), user, user), 0);
  ASSERT_EQ(::chown(home.c_str(), user, user), 0);
  ASSERT_EQ(::chmod(home.c_str(), 0700), 0);
  ::setenv(transport::kRuntimeDirectoryVariable, home.c_str(), 1);
  ::setenv(transport::kServiceExecutableVariable, (home / "service").c_str(), 1);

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

}  // namespace
}  // namespace engine
