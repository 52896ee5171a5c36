#pragma once

// Names for the files and folders that a write fills beside their final place and then renames
// into it: "<prefix><pid>.<count>.<salt><suffix>", where pid is the writing process. A writer
// killed midway leaves its temporary behind; a later write of the same place finds those whose
// process is gone by their name and removes them. One whose process still runs is never taken,
// whatever it holds.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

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

}  // namespace runtime
