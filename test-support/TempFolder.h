#pragma once

// Test helpers: a fresh folder under the system's temporary directory (TMPDIR), removed with
// its content when the object goes; and a fuzz target's folder of one process, which the next
// run of the same target removes when the process that made it ended without removing it.

#include <errno.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <charconv>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

namespace test_support {

class TempFolder {
 public:
  TempFolder() : TempFolder(std::filesystem::temp_directory_path()) {}
  // Below `base` rather than the temporary directory.
  explicit TempFolder(const std::filesystem::path& base) {
    std::string pattern = (base / "orlet-test-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // Writes a file of the folder, replacing one of the same name.
  void write(std::string_view name, std::string_view content) const {
    std::ofstream out(path_ / name, std::ios::binary);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
  }

 private:
  std::filesystem::path path_;
};

// The folder "<program>-<pid>" of this process under the temporary directory. libFuzzer ends a
// run with _Exit on a finding, a timeout or a signal, so destructors do not always run: making
// one first removes the folders of the same program whose process is gone. Several processes
// of one target (parallel runs, libFuzzer's -fork) keep their own folders.
class ProcessTempFolder {
 public:
  explicit ProcessTempFolder(std::string_view program = program_invocation_short_name) {
    const auto base = std::filesystem::temp_directory_path();
    const std::string prefix = std::string(program) + "-";
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(base, ignored)) {
      const auto name = entry.path().filename().string();
      if (!name.starts_with(prefix)) continue;
      const std::string_view digits = std::string_view(name).substr(prefix.size());
      pid_t pid = 0;
      const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
      if (error != std::errc() || end != digits.data() + digits.size() || pid <= 0) continue;
      if (::kill(pid, 0) == 0 || errno != ESRCH) continue;
      std::filesystem::remove_all(entry.path(), ignored);
    }
    path_ = base / (prefix + std::to_string(::getpid()));
    std::filesystem::remove_all(path_, ignored);
    if (!std::filesystem::create_directory(path_, ignored)) {
      throw std::runtime_error("cannot make " + path_.string());
    }
  }
  ~ProcessTempFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  ProcessTempFolder(const ProcessTempFolder&) = delete;
  ProcessTempFolder& operator=(const ProcessTempFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace test_support
