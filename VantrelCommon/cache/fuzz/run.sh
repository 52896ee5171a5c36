#!/usr/bin/env bash
# Builds the prompt-cache reader fuzz target with clang++ and libFuzzer against the installed MLX
# and runs it for a bounded time (default 30 s). Usage: run.sh [seconds] [build-dir]
set -euo pipefail

seconds="${1:-30}"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/../../.." && pwd)"
out="${2:-$root/build-fuzz}"
prefix="$("$root/scripts/setup" | tail -n 1)"
mlx="$prefix/mlx/mlx"

mkdir -p "$out/corpus"
sources=()
for f in "$root"/VantrelCommon/{cache,model,generate,kernels}/*.cpp; do
  case "$(basename "$f")" in
    # Only the caches and what they need; the rest of the folder is not part of the reader.
    KVCache*.cpp|RotatingKVCache.cpp|RotatingStagedKVCache.cpp|ChunkedKVCache.cpp| \
    QuantizedKVCache.cpp|ArraysCache.cpp|CacheList.cpp|CacheLayerKind.cpp| \
    CompressedKVCache.cpp|PromptCache*.cpp|LanguageModel.cpp|GenerateParameters.cpp| \
    DefaultCache.cpp|MakePromptCache.cpp| \
    BuiltInCompressedKVCaches.cpp|CompressedPromptCacheChecks.cpp|Float32QuantizedProduct.cpp| \
    MSECodec.cpp|TurboQuant*.cpp|VarianceNormalized*.cpp|GroupedQueryAttention.cpp) \
      sources+=("$f") ;;
  esac
done
sources+=("$root/platform/nn/Module.cpp" "$root"/platform/runtime/*.cpp)

flags=(-std=c++20 -O1 -g -I"$root" -I"$root/platform" -isystem "$mlx/include" -isystem "$prefix/include")
libs=(-L"$mlx/lib" -Wl,-rpath,"$mlx/lib" -lmlx -lpthread)

# Each source is compiled once, in parallel, and linked into both programs.
mkdir -p "$out/obj"
printf '%s\n' "$here/PromptCacheReader_fuzz.cpp" "$here/make_seeds.cpp" "${sources[@]}" |
  xargs -P 3 -I{} sh -c 'clang++ "$@" -c "{}" -o "$0/$(basename "{}" .cpp).o"' \
    "$out/obj" "${flags[@]}" -fsanitize=fuzzer-no-link,address,undefined
objects=()
for f in "${sources[@]}"; do objects+=("$out/obj/$(basename "$f" .cpp).o"); done
clang++ -fsanitize=fuzzer,address,undefined "$out/obj/PromptCacheReader_fuzz.o" "${objects[@]}" \
  "${libs[@]}" -o "$out/prompt_cache_fuzz"
clang++ -fsanitize=address,undefined "$out/obj/make_seeds.o" "${objects[@]}" "${libs[@]}" \
  -o "$out/prompt_cache_seeds"
"$out/prompt_cache_seeds" "$out/corpus"

ASAN_OPTIONS="detect_leaks=0:allocator_may_return_null=1" \
  "$out/prompt_cache_fuzz" -max_total_time="$seconds" -rss_limit_mb=2048 -max_len=65536 \
  -timeout=10 "$out/corpus"
