// libFuzzer target for the identity record the peer check reads from the executable of every
// connecting process: each input is that executable's file, read by readSigningInformation. No
// record is the expected refusal; a record must hold a valid identifier and, when it names one,
// a valid team, and the file's offset is left where it was. A crash, a sanitizer report or a hang
// is a fault. Seeds: tiny executables and an object file carrying the record as the build writes
// it (make_identity_seeds.sh).

#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "codesign/IdentityNote.h"
#include "codesign/SigningInformation.h"
#include "test-support/FuzzInputFile.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string path = test_support::fuzzInputFile(data, size, "executable");
  if (path.empty()) return 0;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  const auto information = codesign::readSigningInformation(fd);
  const off_t offset = ::lseek(fd, 0, SEEK_CUR);
  ::close(fd);
  if (offset != 0) {
    std::fprintf(stderr, "reading the identity record moved the file offset to %lld\n",
                 static_cast<long long>(offset));
    std::abort();
  }
  if (!information) return 0;
  if (!codesign::isValidIdentifier(information->identifier) ||
      (information->teamIdentifier && !codesign::isValidTeam(*information->teamIdentifier))) {
    std::fprintf(stderr, "an identity record with an invalid identifier or team was taken\n");
    std::abort();
  }
  return 0;
}
