#pragma once

// Runs a test body out of threads: in a child process, as a user id nobody else runs as (the
// system counts the thread limit per user, and ignores it for root), whose limit the body then
// lowers to the threads it has plus a few.

#include <grp.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

namespace test_support {

// A user id for this test process alone (and the children it runs as that user).
inline uid_t userOfItsOwn() {
  return 300000 + static_cast<uid_t>(::getpid() % 100000);
}

// The threads of a process (from /proc), 0 when it is gone.
inline int threadsOf(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  return 0;
}

// Lets the calling process (alone under its user) start at most `more` threads beyond those it
// has; false when the limit cannot be set.
inline bool allowMoreThreads(int more) {
  const auto limit = static_cast<rlim_t>(threadsOf(::getpid()) + more);
  const rlimit value{limit, limit};
  return ::setrlimit(RLIMIT_NPROC, &value) == 0;
}

// Reports a failed step from the child, which cannot assert; returns its exit code.
inline int failedStep(int code, const std::string& step) {
  std::fprintf(stderr, "failed step %d: %s\n", code, step.c_str());
  return code;
}

// Runs body in a child process that has become a user of its own, and returns the child's exit
// code: body's result, 125 when the user could not be changed, 126 when the child did not end
// within the timeout (it is killed then), 127 when it ended by a signal. Call only as root.
inline int runAsUserOfItsOwn(const std::function<int()>& body,
                             std::chrono::seconds timeout = std::chrono::seconds(120)) {
  const uid_t user = userOfItsOwn();
  const pid_t child = ::fork();
  if (child < 0) return 125;
  if (child == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(user) != 0 || ::setuid(user) != 0) ::_exit(125);
    ::_exit(body());
  }
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  int status = 0;
  while (::waitpid(child, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(child, SIGKILL);
      ::waitpid(child, &status, 0);
      return 126;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 127;
}

}  // namespace test_support
