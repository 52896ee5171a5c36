# The build folders of scripts/test and scripts/fuzz; sourced, after setup printed $prefix.
#   release    the build of the product (gcc, -O3; the test sources -O1; its benchmarks when asked
#              for), with a replay of every fuzz target's committed corpus as its test fuzz.<Name>
#   asan       AddressSanitizer and UndefinedBehaviorSanitizer (clang 16, -O0, no benchmarks)
#              over the layers that take outside input without the array framework (runtime,
#              JSON, Unicode, tokenizers, templates, transport, client, service): their tests
#              and fuzz targets. The language-model folders are left out of the test runs: under
#              the sanitizers they alone would more than double a run's time on two cores.
#   asan-all   the same sanitizers over every folder, every test and every fuzz target
#              (clang 16, -O1): scripts/fuzz, and ORLET_SANITIZERS=all scripts/test
#   tsan       ThreadSanitizer, only what the thread-heavy tests that do not use the array
#              framework need: runtime, transport, service (clang 16, -O0)
# The compiler cache's settings come with the build (CMakeLists.txt), for every build alike.

build=${ORLET_BUILD_DIR:-$root/build}
jobs=${ORLET_JOBS:-$(nproc)}

# Sanitizer run-time settings: a finding ends the program with a failure.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:strict_string_checks=1:check_initialization_order=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1:die_after_fork=0:suppressions=$root/scripts/tsan.supp}

# forget_other_prefix FOLDER: a build folder configured against another dependency prefix (an
# earlier setup, before its lock or patches changed) keeps the library paths it found there;
# its cache goes, so that the folder is configured against this one.
forget_other_prefix() {
  if [[ -f $1/CMakeCache.txt ]] && ! grep -q "^MLX_DIR:PATH=$prefix/" "$1/CMakeCache.txt"; then
    rm -f "$1/CMakeCache.txt"
  fi
}

# configure FOLDER ARGS...: the common settings and the folder's own.
configure() {
  local dir=$1
  shift
  forget_other_prefix "$dir"
  cmake -S "$root" -B "$dir" -G Ninja \
    -DCMAKE_PREFIX_PATH="$prefix/mlx/mlx;$prefix/xgrammar;$prefix/pcre2" \
    -DORLET_NPM_FIXTURES="${XDG_CACHE_HOME:-$HOME/.cache}/orlet/npm-fixtures" \
    -DORLET_MODEL_FIXTURE="${XDG_CACHE_HOME:-$HOME/.cache}/orlet/models/SmolLM2-135M-Instruct" \
    "$@" >/dev/null
}

configure_release() {
  configure "$build" -DCMAKE_BUILD_TYPE=Release -DORLET_WERROR=ON
}

# sanitizer_settings LEVEL: the settings of a sanitizer build optimised at LEVEL. Warnings
# are errors in the release build; clang's own extra warnings here are shown only, so that a
# warning one compiler gives and the other does not cannot fail a run. The test runs' builds
# are made at -O0, which compiles in half the time of -O1; the build of every folder at -O1,
# as it runs for long.
sanitizer_settings() {
  sanitizer_flags=(-DORLET_WERROR=OFF -DORLET_BENCHMARKS=OFF
    -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 -DCMAKE_BUILD_TYPE=Sanitize
    "-DCMAKE_C_FLAGS_SANITIZE=$1 -gline-tables-only" "-DCMAKE_CXX_FLAGS_SANITIZE=$1 -gline-tables-only")
}

# The folders of the asan build in a test run.
asan_folders="platform/runtime;platform/logging;platform/uuid;platform/json;platform/unicode"
asan_folders+=";platform/jinja;platform/tokenizers;platform/codesign;platform/transport;client;service"
# and the kernel layer's instruction-set files, compiled only (with clang, the release build's
# compiler being gcc; ORLET_CPU_KERNELS_ISA_ONLY).
asan_folders+=";platform/cpu-kernels"

# Tests the asan build of a test run leaves out: those that read the real tokenizer folders
# (vocabularies of up to 260,000 entries), which take from 5 to 90 seconds each under the
# sanitizers. Their code runs under the sanitizers through the other tests of the folder, on
# small vocabularies, and through the fuzz targets; the asan-all build runs them.
asan_excluded='^(Folders/|RealFiles\.|ChatTemplateTest\.(RealFolders|RendersRealTemplates)'
asan_excluded+='|LoadingTest\.(SpecialTokensOfTheRealFolders|LongRunsOfOneCharacterRoundTrip'
asan_excluded+='|EncodesConcurrentlyWithTheSameResults))'

# configure_asan [all]: the test runs' asan build in $build-asan, or with "all" the build of
# every folder in $build-asan-all; sets $asan_build to the folder and $asan_selection to the
# ctest arguments that choose its tests.
configure_asan() {
  local folders=$asan_folders level=-O0 isa_only=ON
  asan_build=$build-asan
  asan_selection=(-E "$asan_excluded")
  if [[ ${1:-} == all ]]; then
    folders=""
    level=-O1
    isa_only=OFF
    asan_build=$build-asan-all
    asan_selection=()
  fi
  sanitizer_settings "$level"
  configure "$asan_build" "${sanitizer_flags[@]}" -DORLET_SANITIZE=address,undefined \
    -DORLET_FUZZ=ON "-DORLET_FOLDERS=$folders" -DORLET_CPU_KERNELS_ISA_ONLY=$isa_only
}

configure_tsan() {
  sanitizer_settings -O0
  configure "$build-tsan" "${sanitizer_flags[@]}" -DORLET_SANITIZE=thread \
    "-DORLET_FOLDERS=platform/runtime;platform/logging;platform/uuid;platform/json;platform/unicode;platform/codesign;platform/transport;client;service" \
    "-DORLET_TESTED=runtime;transport;service"
}
