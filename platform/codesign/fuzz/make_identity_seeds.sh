#!/usr/bin/env bash
# Writes the seeds of the SigningInformation fuzz target into corpus/SigningInformation/: tiny
# static executables and an object file carrying the identity record as the build writes it
# (tools/EmbeddedIdentity.cpp), with a team, without one, twice (refused), and an executable
# with the linker's build-id note alone (no record).
#   platform/codesign/fuzz/make_identity_seeds.sh
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
out=$here/corpus/SigningInformation
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$out"

# record NAME TEAM: an object file holding one identity record for com.orlet.Orlet.
record() {
  g++ -c -O2 "-DORLET_CODESIGN_IDENTIFIER=\"com.orlet.Orlet\"" "-DORLET_CODESIGN_TEAM=\"$2\"" \
    "$here/../tools/EmbeddedIdentity.cpp" -o "$work/$1.o"
}
# executable NAME OBJECTS... [LINKER FLAGS]: a stripped static executable of an endless _start.
executable() {
  local name=$1
  shift
  gcc -O2 -nostdlib -static -Wl,-z,noseparate-code -Wl,-z,max-page-size=4096 \
    "$work/start.c" "$@" -o "$work/$name"
  strip -s "$work/$name"
  cp "$work/$name" "$out/$name"
}

echo 'void _start(void) { for (;;) {} }' >"$work/start.c"
record team ORLETDEV01
record no-team ""
executable executable-with-team "$work/team.o" -Wl,--build-id=none
executable executable-without-team "$work/no-team.o" -Wl,--build-id=none
executable executable-with-two-records "$work/team.o" "$work/no-team.o" -Wl,--build-id=none
executable executable-with-build-id-only -Wl,--build-id=sha1
strip -s "$work/team.o"
cp "$work/team.o" "$out/object-with-team"
