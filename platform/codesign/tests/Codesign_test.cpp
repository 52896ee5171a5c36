/*
 * Tests requirement texts, the identity note reader, the process lookups and the whole peer check.
 * The reader tests build small ELF files in memory from note and elfWithNotes, and readBytes
 * passes them through a temporary file because the reader works on a descriptor. The process tests
 * use the test process itself and rely on its executable having no identity record.
 */
#include <elf.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

#include "codesign/Code.h"
#include "codesign/IdentityNote.h"
#include "codesign/PeerCheck.h"
#include "codesign/Requirement.h"
#include "codesign/SigningInformation.h"

namespace codesign {
namespace {

constexpr const char* kRequirement =
    R"(identifier "com.orlet.Orlet" and anchor apple generic and certificate leaf[subject.OU] = "TEAM1")";

TEST(RequirementTest, TextAndParseAgree) {
  EXPECT_EQ(Requirement::text("com.orlet.Orlet", "TEAM1"), kRequirement);
  const auto parsed = Requirement::parse(kRequirement);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->identifier, "com.orlet.Orlet");
  EXPECT_EQ(parsed->team, "TEAM1");
  // The same team and identifier are needed together; a record with no team fails like one with a
  // different team.
  EXPECT_TRUE(parsed->isSatisfiedBy({"com.orlet.Orlet", "TEAM1"}));
  EXPECT_FALSE(parsed->isSatisfiedBy({"com.orlet.Orlet", "TEAM2"}));
  EXPECT_FALSE(parsed->isSatisfiedBy({"com.orlet.Orlet", std::nullopt}));
  EXPECT_FALSE(parsed->isSatisfiedBy({"com.orlet.Other", "TEAM1"}));
}

TEST(RequirementTest, RefusesAnythingOdd) {
  // Each pair has one bad part. The first two try to close the quotes and add a clause; the last
  // is one byte over the 255-byte limit.
  for (const auto& [identifier, team] : std::vector<std::pair<std::string, std::string>>{
           {R"(a" or identifier "b)", "TEAM1"},
           {"com.orlet.Orlet", R"(T" or certificate leaf[subject.OU] = "U)"},
           {"", "TEAM1"},
           {"com.orlet.Orlet", ""},
           {"com.orlet.Orlet", "team1"},
           {"com orlet", "TEAM1"},
           {std::string(256, 'a'), "TEAM1"}}) {
    EXPECT_FALSE(Requirement::text(identifier, team)) << identifier << " / " << team;
  }
  // The third text fails on its ending. The fourth has the right start, middle and end, and is
  // refused only because its identifier would contain quotes and spaces.
  for (
      const char* text :
      {"", "identifier \"com.orlet.Orlet\"",
       R"(identifier "com.orlet.Orlet" and anchor apple generic and certificate leaf[subject.OU] = "TEAM1" or true)",
       R"(identifier "a" or identifier "b" and anchor apple generic and certificate leaf[subject.OU] = "TEAM1")"}) {
    EXPECT_FALSE(Requirement::parse(text)) << text;
  }
}

// A minimal ELF64 file with one note section holding the given notes.
std::string elfWithNotes(const std::string& notes) {
  // Space for the header is reserved here and filled at the end, when the offset of the section
  // table is known.
  std::string file(sizeof(Elf64_Ehdr), '\0');
  const std::size_t notesOffset = file.size();
  file += notes;
  while (file.size() % 8) file.push_back('\0');
  // The table starts on a multiple of 8: 64 header bytes plus a 44-byte note make 108, padded to
  // 112.
  const std::size_t sectionsOffset = file.size();
  // Entry 0 stays zeroed as the null section that ELF reserves; the reader skips it because its
  // type is not SHT_NOTE.
  Elf64_Shdr sections[2]{};
  sections[1].sh_type = SHT_NOTE;
  sections[1].sh_offset = notesOffset;
  // The unpadded size, so the reader does not see the filler bytes as notes.
  sections[1].sh_size = notes.size();
  file.append(reinterpret_cast<const char*>(sections), sizeof sections);
  Elf64_Ehdr header{};
  std::memcpy(header.e_ident, ELFMAG, SELFMAG);
  header.e_ident[EI_CLASS] = ELFCLASS64;
  header.e_ident[EI_DATA] = ELFDATA2LSB;
  header.e_shoff = sectionsOffset;
  header.e_shentsize = sizeof(Elf64_Shdr);
  header.e_shnum = 2;
  std::memcpy(file.data(), &header, sizeof header);
  return file;
}

// Lays out one note: three 32-bit words, the name with its NUL, then the descriptor, both padded
// to 4 bytes. The sizes in the header leave out the padding. An "Orlet" note with a 22-byte
// descriptor takes 12 + 8 + 24 = 44 bytes.
std::string note(const std::string& name, std::uint32_t type, const std::string& desc) {
  std::string out;
  const std::uint32_t header[3] = {static_cast<std::uint32_t>(name.size() + 1),
                                   static_cast<std::uint32_t>(desc.size()), type};
  out.append(reinterpret_cast<const char*>(header), sizeof header);
  out += name;
  out.push_back('\0');
  while (out.size() % 4) out.push_back('\0');
  out += desc;
  while (out.size() % 4) out.push_back('\0');
  return out;
}

std::optional<SigningInformation> readBytes(const std::string& bytes) {
  // The name depends only on the process id, so every call in this process reuses one path; the
  // file is removed before returning.
  const auto path = std::filesystem::temp_directory_path() /
                    ("orlet-codesign-" + std::to_string(::getpid()) + ".elf");
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before it is opened for reading.
  std::ofstream(path, std::ios::binary) << bytes;
  const int fd = ::open(path.c_str(), O_RDONLY);
  auto information = readSigningInformation(fd);
  ::close(fd);
  std::filesystem::remove(path);
  return information;
}

TEST(SigningInformationTest, ReadsTheIdentityNote) {
  // The explicit length keeps the embedded NULs, at which a plain literal would end: 15 + 1 + 5 +
  // 1 = 22.
  const std::string identity("com.orlet.Orlet\0TEAM1\0", 22);
  const auto information =
      readBytes(elfWithNotes(note("GNU", 3, "abcd") + note("Orlet", kIdentityNoteType, identity)));
  ASSERT_TRUE(information);
  EXPECT_EQ(*information, (SigningInformation{"com.orlet.Orlet", "TEAM1"}));
  // Two NULs in a row mean an empty team, which must come back as absent and not as an empty
  // string.
  const auto noTeam = readBytes(
      elfWithNotes(note("Orlet", kIdentityNoteType, std::string("com.orlet.Orlet\0\0", 17))));
  ASSERT_TRUE(noTeam);
  EXPECT_FALSE(noTeam->teamIdentifier);
}

TEST(SigningInformationTest, HostileFilesGiveNone) {
  const std::string identity("com.orlet.Orlet\0TEAM1\0", 22);
  const std::string good = note("Orlet", kIdentityNoteType, identity);
  // Leaves 36 of 44 bytes, while the descriptor would end at 20 + 22 = 42.
  std::string truncatedNote = good.substr(0, good.size() - 8);
  std::string hugeSize = good;
  const std::uint32_t huge = 0xfffffff0;
  // Offset 4 is the descriptor size. In 32-bit arithmetic 20 + 0xfffffff0 would wrap to 4 and look
  // in range.
  std::memcpy(hugeSize.data() + 4, &huge, 4);
  // After the non-ELF inputs come an empty note section, a duplicate record, bad sizes, a
  // descriptor without NULs, an invalid identifier and an invalid team. The last case cuts the
  // 240-byte file at 200, inside the section table that starts at 112.
  const std::string cases[] = {
      "",
      "not an elf file at all, but long enough to hold a header......................",
      elfWithNotes(""),
      elfWithNotes(good + good),
      elfWithNotes(truncatedNote),
      elfWithNotes(hugeSize),
      elfWithNotes(note("Orlet", kIdentityNoteType, std::string("com.orlet.Orlet", 15))),
      elfWithNotes(note("Orlet", kIdentityNoteType, std::string("bad id\0TEAM1\0", 13))),
      elfWithNotes(note("Orlet", kIdentityNoteType, std::string("com.orlet.Orlet\0te\"am\0", 22))),
      elfWithNotes(good).substr(0, 200),
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_FALSE(readBytes(cases[i])) << "case " << i;
  }
}

TEST(PeerCheckTest, RefusesAPeerWithoutIdentityRecord) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  // The peer is this test process, whose executable carries no identity record.
  const auto verdict = checkPeer(fds[0], kRequirement);
  EXPECT_FALSE(verdict.admitted);
  // Reaching this reason shows that the user check, process lookup and opening of the executable
  // all passed.
  EXPECT_EQ(verdict.reason, "peer executable has no identity record");
  // Same socket, but the text is refused before the peer is looked at.
  EXPECT_EQ(checkPeer(fds[0], "garbage").reason, "unusable requirement");
  ::close(fds[0]);
  ::close(fds[1]);
}

TEST(CodeTest, OwnProcessAndExecutable) {
  const auto self = copySelf();
  ASSERT_TRUE(self);
  EXPECT_EQ(self->pid, ::getpid());
  const auto executable = copyStaticCode(*self);
  ASSERT_TRUE(executable);
  // Opening the executable succeeds while reading a record from it gives none, the condition the
  // peer test above depends on.
  EXPECT_FALSE(copySigningInformation(*executable));
}

}  // namespace
}  // namespace codesign
