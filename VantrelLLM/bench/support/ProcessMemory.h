#pragma once

// The bench process's memory as the kernel reports it, in MiB.

#include <sys/resource.h>
#include <unistd.h>

#include <fstream>

namespace benchsupport {

// Resident now.
inline double residentMiB() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / 1048576.0;
}

// The peak resident so far.
inline double peakResidentMiB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

}  // namespace benchsupport
