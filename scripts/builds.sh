# The build folders of scripts/test and scripts/fuzz; sourced, after setup printed $prefix.
#   release   the build of the product and its benchmarks (gcc, -O3)
#   asan      AddressSanitizer and UndefinedBehaviorSanitizer, every test and the libFuzzer
#             targets (clang 16, -O1, no benchmarks)
#   tsan      ThreadSanitizer, only what the thread-heavy tests that do not use the array
#             framework need: runtime, transport, service (clang 16, -O1)
# ccache hits across checkouts in other folders (CI's fresh clone): paths are taken relative.
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$root}
export CCACHE_SLOPPINESS=${CCACHE_SLOPPINESS:-pch_defines,time_macros,include_file_mtime,include_file_ctime}
export CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}

build=${ORLET_BUILD_DIR:-$root/build}
jobs=${ORLET_JOBS:-$(nproc)}

# Sanitizer run-time settings: a finding ends the program with a failure.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:strict_string_checks=1:check_initialization_order=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1:die_after_fork=0}

# configure FOLDER ARGS...: the common settings and the folder's own.
configure() {
  local dir=$1
  shift
  cmake -S "$root" -B "$dir" -G Ninja \
    -DCMAKE_PREFIX_PATH="$prefix/mlx/mlx;$prefix/xgrammar;$prefix/pcre2" \
    -DORLET_NPM_FIXTURES="${XDG_CACHE_HOME:-$HOME/.cache}/orlet/npm-fixtures" \
    -DORLET_MODEL_FIXTURE="${XDG_CACHE_HOME:-$HOME/.cache}/orlet/models/SmolLM2-135M-Instruct" \
    "$@" >/dev/null
}

configure_release() {
  configure "$build" -DCMAKE_BUILD_TYPE=Release -DORLET_WERROR=ON
}

# Warnings are errors in the release build; clang's own extra warnings here are shown only,
# so that a warning one compiler gives and the other does not cannot fail a run.
sanitizer_flags=(-DORLET_WERROR=OFF -DORLET_BENCHMARKS=OFF
  -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 -DCMAKE_BUILD_TYPE=Sanitize
  "-DCMAKE_C_FLAGS_SANITIZE=-O1 -gline-tables-only" "-DCMAKE_CXX_FLAGS_SANITIZE=-O1 -gline-tables-only")

configure_asan() {
  configure "$build-asan" "${sanitizer_flags[@]}" -DORLET_SANITIZE=address,undefined \
    -DORLET_FUZZ=ON
}

configure_tsan() {
  configure "$build-tsan" "${sanitizer_flags[@]}" -DORLET_SANITIZE=thread \
    "-DORLET_FOLDERS=platform/runtime;platform/logging;platform/uuid;platform/json;platform/unicode;platform/codesign;platform/transport;client;service" \
    "-DORLET_TESTED=runtime;transport;service"
}
