#pragma once

// Test helper: the id of a process that has ended and been reaped, for the checks that tell
// files of a killed writer by its pid. Its id stays free until the system hands it out again,
// which it does only after running through every other free id.

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace test_support {

// -1 when no process could be started.
inline pid_t endedProcess() {
  pid_t child = 0;
  char program[] = "/bin/true";
  char* arguments[] = {program, nullptr};
  if (::posix_spawn(&child, program, nullptr, nullptr, arguments, environ) != 0) return -1;
  int status = 0;
  ::waitpid(child, &status, 0);
  return child;
}

}  // namespace test_support
