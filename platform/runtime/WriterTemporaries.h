#pragma once

// Names for the files and folders that a write fills beside their final place and then renames
// into it: "<prefix><pid>.<count>.<salt><suffix>", where pid is the writing process. A writer
// killed midway leaves its temporary behind; a later write of the same place finds those whose
// process is gone by their name and removes them. One whose process still runs is never taken,
// whatever it holds.
//
// A held temporary, "<prefix><pid>.<count>.<salt>.held<suffix>", is judged by a lock instead of
// by its pid, which another pid namespace (a container sharing the folder) cannot see and which
// the system hands out again: its writer holds an flock on the entry itself while it writes it,
// and the entry is taken only once that lock can be had.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/FileDescriptor.h"

namespace runtime {

// A name that no other write uses, in this process or another.
std::string writerTemporaryName(std::string_view prefix, std::string_view suffix);

// The entries of the directory named exactly as writerTemporaryName(prefix, suffix) names them
// whose process no longer runs. A directory that cannot be listed gives what was listed so far.
std::vector<std::filesystem::path> abandonedWriterTemporaries(
    const std::filesystem::path& directory, std::string_view prefix, std::string_view suffix);

// Whether a process of this id runs (one of another user included). False for ids below 1.
bool processRuns(long pid);

// Flushes a written file's bytes to disk, so that a rename publishes complete content. Throws
// std::filesystem::filesystem_error.
void syncFile(const std::filesystem::path& file);

// A held temporary and its writer's hold on it, which ends with the object (or the process).
class HeldWriterTemporary {
 public:
  HeldWriterTemporary(std::filesystem::path path, FileDescriptor hold)
      : path_(std::move(path)), hold_(std::move(hold)) {}
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  FileDescriptor hold_;
};

// A held temporary's name: no other write uses it, in this process or another.
std::string heldWriterTemporaryName(std::string_view prefix, std::string_view suffix);

// A new directory of that name in `directory`, made with mode 0777 less the umask, and held.
// Throws std::filesystem::filesystem_error.
HeldWriterTemporary makeHeldWriterTemporaryDirectory(const std::filesystem::path& directory,
                                                     std::string_view prefix,
                                                     std::string_view suffix);

// Takes the hold of an existing entry (not through a symbolic link), as its writer does, so that
// it is held under a held temporary's name once renamed to one: none when it is held already or
// cannot be opened.
std::optional<FileDescriptor> holdWriterEntry(const std::filesystem::path& entry);

// Calls `clear` with each entry of the directory that a writer of `prefix` and `suffix` left
// behind, while holding it, so that no writer takes it meanwhile: a held temporary whose hold can
// be taken, and one named by writerTemporaryName (by writers that hold none) whose process no
// longer runs. A directory that cannot be listed gives what was listed so far.
void clearAbandonedWriterTemporaries(
    const std::filesystem::path& directory, std::string_view prefix, std::string_view suffix,
    const std::function<void(const std::filesystem::path&)>& clear);

}  // namespace runtime
