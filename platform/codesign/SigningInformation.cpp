/*
 * Finds the one identity record in a 64-bit little-endian ELF file. It checks the file header,
 * loads the section table, then reads each note section into memory and scans it. Records from all
 * sections gather in one list, and the result is given only when that list holds exactly one.
 * Sizes and offsets taken from the file are compared with the file or buffer size before they are
 * used to read.
 */
#include "codesign/SigningInformation.h"

#include <elf.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "codesign/IdentityNote.h"

namespace codesign {
namespace {

// These limits bound the memory allocated from sizes the file itself declares.
constexpr std::size_t kMaxSections = 4096;
constexpr std::size_t kMaxNoteSectionBytes = 64 * 1024;

// Loops because pread may return fewer bytes than asked; end of file or an error before size bytes
// fails the whole read.
bool readAt(int fd, void* buffer, std::size_t size, std::uint64_t offset) {
  auto* out = static_cast<char*>(buffer);
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::pread(fd, out + done, size - done, static_cast<off_t>(offset + done));
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Rounds up to a multiple of 4, as note names and descriptors are padded: 6 gives 8, 22 gives 24.
std::uint64_t align4(std::uint64_t n) {
  return (n + 3) & ~std::uint64_t{3};
}

// Scans one note section; appends every identity record found.
void scanNotes(const std::vector<char>& notes, std::vector<SigningInformation>& found,
               bool& malformed) {
  std::uint64_t pos = 0;
  while (pos + sizeof(Elf64_Nhdr) <= notes.size()) {
    Elf64_Nhdr header;
    std::memcpy(&header, notes.data() + pos, sizeof header);
    pos += sizeof header;
    // Computed in 64 bits, so 32-bit sizes from the file cannot wrap. With a 6-byte name and
    // 22-byte descriptor at the start, pos is 12, nameEnd 20 and descEnd 44.
    const std::uint64_t nameEnd = pos + align4(header.n_namesz);
    const std::uint64_t descEnd = nameEnd + align4(header.n_descsz);
    if (header.n_namesz > notes.size() || header.n_descsz > notes.size() ||
        nameEnd > notes.size() || pos + header.n_namesz > notes.size() ||
        nameEnd + header.n_descsz > notes.size()) {
      malformed = true;
      return;
    }
    const std::string_view name(notes.data() + pos, header.n_namesz);
    // The name size counts the closing NUL, hence 6 for a five-letter name. Notes with another
    // name or type are skipped, not refused.
    const bool isIdentity = header.n_type == kIdentityNoteType && header.n_namesz == 6 &&
                            name.substr(0, 5) == kIdentityNoteName && name[5] == '\0';
    if (isIdentity) {
      const std::string_view desc(notes.data() + nameEnd, header.n_descsz);
      const auto firstNul = desc.find('\0');
      if (firstNul == std::string_view::npos || desc.empty() || desc.back() != '\0') {
        malformed = true;
        return;
      }
      const std::string_view identifier = desc.substr(0, firstNul);
      // Drops the separator and the final NUL. For a 22-byte descriptor with firstNul at 15, this
      // takes 22 - 15 - 2 = 5 bytes from position 16.
      const std::string_view team = desc.substr(firstNul + 1, desc.size() - firstNul - 2);
      if (!isValidIdentifier(identifier) || team.find('\0') != std::string_view::npos ||
          (!team.empty() && !isValidTeam(team))) {
        malformed = true;
        return;
      }
      SigningInformation info{std::string(identifier), std::nullopt};
      if (!team.empty()) info.teamIdentifier = std::string(team);
      found.push_back(std::move(info));
    }
    // The last note may lack its padding, so descEnd can lie past the buffer and is clamped.
    pos = std::min<std::uint64_t>(descEnd, notes.size());
  }
}

}  // namespace

std::optional<SigningInformation> readSigningInformation(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  const auto fileSize = static_cast<std::uint64_t>(st.st_size);

  Elf64_Ehdr header;
  if (fileSize < sizeof header || !readAt(fd, &header, sizeof header, 0)) return std::nullopt;
  if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64 ||
      header.e_ident[EI_DATA] != ELFDATA2LSB || header.e_shentsize != sizeof(Elf64_Shdr) ||
      header.e_shoff == 0) {
    return std::nullopt;
  }
  std::uint64_t sectionCount = header.e_shnum;
  // ELF stores the section count in the first section header's sh_size when e_shnum is 0.
  if (sectionCount == 0) {
    Elf64_Shdr first;
    if (header.e_shoff + sizeof first > fileSize ||
        !readAt(fd, &first, sizeof first, header.e_shoff))
      return std::nullopt;
    sectionCount = first.sh_size;
  }
  // The order matters: the count is capped before the multiplication, and e_shoff is checked
  // before the subtraction, which would otherwise wrap.
  if (sectionCount > kMaxSections || header.e_shoff > fileSize ||
      sectionCount * sizeof(Elf64_Shdr) > fileSize - header.e_shoff) {
    return std::nullopt;
  }
  std::vector<Elf64_Shdr> sections(sectionCount);
  if (!readAt(fd, sections.data(), sectionCount * sizeof(Elf64_Shdr), header.e_shoff))
    return std::nullopt;

  std::vector<SigningInformation> found;
  bool malformed = false;
  for (const auto& section : sections) {
    if (section.sh_type != SHT_NOTE) continue;
    // One note section out of bounds or over the limit refuses the file, even if another section
    // holds a good record.
    if (section.sh_size > kMaxNoteSectionBytes || section.sh_offset > fileSize ||
        section.sh_size > fileSize - section.sh_offset) {
      return std::nullopt;
    }
    std::vector<char> notes(section.sh_size);
    if (!notes.empty() && !readAt(fd, notes.data(), notes.size(), section.sh_offset))
      return std::nullopt;
    scanNotes(notes, found, malformed);
    if (malformed) return std::nullopt;
  }
  // Two records are refused even when they are equal, so there is no choice between them to make.
  if (found.size() != 1) return std::nullopt;
  return found.front();
}

}  // namespace codesign
