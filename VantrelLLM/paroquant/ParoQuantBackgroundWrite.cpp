#include "VantrelLLM/paroquant/ParoQuantBackgroundWrite.h"

#include <mlx/ops.h>
#include <mlx/transforms.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace VantrelLLM {

namespace mx = mlx::core;

namespace {

struct WritesInFlight {
  std::mutex lock;
  std::condition_variable finished;
  int count = 0;
};

WritesInFlight& inFlight() {
  static WritesInFlight* writes = new WritesInFlight;  // outlives detached writers at exit
  return *writes;
}

// Lowers the calling thread to the utility band: the write yields the cores to generation.
void lowerThreadPriority() {
  const auto thread = static_cast<id_t>(::syscall(SYS_gettid));
  (void)::setpriority(PRIO_PROCESS, thread, 10);
}

}  // namespace

void startPreparedCheckpointWrite(VantrelCommon::Weights arrays,
                                  ParoQuantPreparedCheckpoint::Manifest manifest,
                                  std::filesystem::path directory) {
  // Row-contiguous as well: the file writer would otherwise copy strided arrays (the transposed
  // scales and weights of a conversion) with an evaluation of its own.
  std::vector<mx::array> values;
  values.reserve(arrays.size());
  for (auto& [name, array] : arrays) {
    array = mx::contiguous(array);
    values.push_back(array);
  }
  mx::eval(values);
  values.clear();
  {
    std::lock_guard guard(inFlight().lock);
    ++inFlight().count;
  }
  std::thread([arrays = std::move(arrays), manifest = std::move(manifest),
               directory = std::move(directory)]() mutable {
    lowerThreadPriority();
    ParoQuantPreparedCheckpoint::writePreparedCheckpoint(arrays, manifest, directory);
    arrays.clear();
    auto& writes = inFlight();
    std::lock_guard guard(writes.lock);
    --writes.count;
    writes.finished.notify_all();
  }).detach();
}

void awaitPreparedCheckpointWrites() {
  auto& writes = inFlight();
  std::unique_lock guard(writes.lock);
  writes.finished.wait(guard, [&] { return writes.count == 0; });
}

}  // namespace VantrelLLM
