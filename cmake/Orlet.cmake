# Shared target helpers: one library per folder, one test executable per test file, one fuzz
# target per fuzz file.

function(orlet_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wno-missing-field-initializers)
  if(ORLET_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

# Sanitizer builds: every target of the build is instrumented alike (the libraries a test
# links and the executables it starts), so the flags are set for the whole build folder.
# A finding stops the program (UBSan does not recover), so it fails its test.
if(ORLET_SANITIZE)
  add_compile_options(-fsanitize=${ORLET_SANITIZE} -fno-omit-frame-pointer)
  add_link_options(-fsanitize=${ORLET_SANITIZE})
  if(ORLET_SANITIZE MATCHES "undefined")
    add_compile_options(-fno-sanitize-recover=undefined)
  endif()
endif()
# Fuzzing builds: coverage instrumentation everywhere (clang's libFuzzer); the fuzz targets
# themselves are made by orlet_library().
if(ORLET_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "ORLET_FUZZ needs clang (libFuzzer)")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link)
  # Builds every fuzz target (scripts/fuzz).
  add_custom_target(fuzz-targets)
endif()

# The team's shared folder (yardsticks, tools) sits beside the project's folder.
get_filename_component(ORLET_SHARED_DIR ${PROJECT_SOURCE_DIR}/../shared ABSOLUTE)
configure_file(${CMAKE_CURRENT_LIST_DIR}/TestPaths.h.in ${PROJECT_BINARY_DIR}/generated/TestPaths.h @ONLY)

# One precompiled <mlx/mlx.h> shared by every target that asks for it.
# Built only for the targets that use it (a build limited to other folders needs none).
add_library(orlet_mlx_pch OBJECT EXCLUDE_FROM_ALL ${CMAKE_CURRENT_LIST_DIR}/pch.cpp)
target_link_libraries(orlet_mlx_pch PUBLIC mlx)
target_precompile_headers(orlet_mlx_pch PRIVATE <mlx/mlx.h>)
orlet_warnings(orlet_mlx_pch)

function(orlet_use_mlx_pch target)
  target_precompile_headers(${target} REUSE_FROM orlet_mlx_pch)
endfunction()

# Test sources are compiled at -O1 in the release build: they call into the libraries (-O3) and
# do little work of their own, and they are half of a cold build's compile time, which -O1 cuts
# by about a third. -O1 keeps gcc's flow-based warnings (-Wmaybe-uninitialized and the like)
# that -O0 would lose. Their precompiled <mlx/mlx.h> is made with the same level.
set(ORLET_TEST_OPTIMIZATION $<$<CONFIG:Release>:-O1>)
add_library(orlet_mlx_test_pch OBJECT EXCLUDE_FROM_ALL ${CMAKE_CURRENT_LIST_DIR}/pch.cpp)
target_link_libraries(orlet_mlx_test_pch PUBLIC mlx)
target_precompile_headers(orlet_mlx_test_pch PRIVATE <mlx/mlx.h>)
target_compile_options(orlet_mlx_test_pch PRIVATE ${ORLET_TEST_OPTIMIZATION})
orlet_warnings(orlet_mlx_test_pch)

# orlet_library(NAME <target> [DEPS <targets...>] [MLX_PCH] [TOOLS_ARE_SOURCES])
# Sources: every .cpp below the folder except those in tests/, bench/ and fuzz/ folders at any
# depth and in the folder's own tools/ (its executables and scripts), unless TOOLS_ARE_SOURCES
# says that tools/ is a concept folder of the library. It also makes the folder's fuzz targets
# (orlet_fuzz_targets): libFuzzer runs in a fuzzing build, corpus replays otherwise.
function(orlet_library)
  cmake_parse_arguments(ARG "MLX_PCH;TOOLS_ARE_SOURCES" "NAME" "DEPS" ${ARGN})
  # Matched below the folder, so that a checkout inside a folder named like these builds.
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS RELATIVE ${CMAKE_CURRENT_SOURCE_DIR}
       ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  list(FILTER sources EXCLUDE REGEX "(^|/)(tests|bench|fuzz)/")
  if(NOT ARG_TOOLS_ARE_SOURCES)
    list(FILTER sources EXCLUDE REGEX "^tools/")
  endif()
  list(TRANSFORM sources PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/)
  add_library(${ARG_NAME} STATIC ${sources})
  # Includes name the top folder ("VantrelCommon/cache/KVCache.h"); the platform layers are
  # named without their parent folder ("runtime/Task.h").
  target_include_directories(${ARG_NAME} PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/platform)
  target_link_libraries(${ARG_NAME} PUBLIC ${ARG_DEPS})
  orlet_warnings(${ARG_NAME})
  if(ARG_MLX_PCH)
    target_link_libraries(${ARG_NAME} PUBLIC mlx)
    orlet_use_mlx_pch(${ARG_NAME})
  endif()
  set(pch "")
  if(ARG_MLX_PCH)
    set(pch MLX_PCH)
  endif()
  if(ORLET_FUZZ)
    orlet_fuzz_targets(LIBRARY ${ARG_NAME} ${pch})
  elseif(ORLET_FUZZ_REPLAY AND (NOT ORLET_TESTED OR ARG_NAME IN_LIST ORLET_TESTED))
    orlet_fuzz_targets(LIBRARY ${ARG_NAME} ${pch} REPLAY)
  endif()
endfunction()

# The replay main of every fuzz target in a build without libFuzzer.
if(NOT ORLET_FUZZ AND ORLET_FUZZ_REPLAY)
  add_library(orlet_fuzz_replay OBJECT EXCLUDE_FROM_ALL ${CMAKE_CURRENT_LIST_DIR}/FuzzReplay.cpp)
  orlet_warnings(orlet_fuzz_replay)
endif()

# orlet_fuzz_targets(LIBRARY <library> [MLX_PCH])
# One libFuzzer executable per fuzz/<Name>_fuzz.cpp (a fuzz/ folder at any depth below the
# folder; it defines LLVMFuzzerTestOneInput), named <Name>_fuzz and linked with the folder's
# library and the fuzz folder's support/*.cpp. Each is registered with CTest as fuzz.<Name>
# (labels "fuzz" and the library): it replays every input committed in fuzz/corpus/<Name>/
# (seeds, and the regression inputs of earlier findings), then fuzzes from them for
# ORLET_FUZZ_SECONDS (ORLET_FUZZ_SECONDS in the environment wins, as scripts/fuzz sets it).
# fuzz/<Name>.dict, when present, is the target's libFuzzer dictionary, and fuzz/<Name>.options
# holds further libFuzzer flags, one a line (the longest input libFuzzer makes is guessed
# from the corpus unless -max_len is given there). Every
# fuzz/tools/<Stem>.cpp becomes the helper executable <library>_<Stem> (seed generators),
# built and never run.
# With REPLAY (a build without libFuzzer, ORLET_FUZZ_REPLAY) each <Name>_fuzz is linked with
# the replay main of cmake/FuzzReplay.cpp (compiled once, orlet_fuzz_replay) instead, and
# fuzz.<Name> replays the committed corpus once, so that every build that runs the tests stops
# at a failing input.
function(orlet_fuzz_targets)
  cmake_parse_arguments(ARG "MLX_PCH;REPLAY" "LIBRARY" "" ${ARGN})
  set(library ${ARG_LIBRARY})
  file(GLOB_RECURSE fuzzers CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_fuzz.cpp)
  list(FILTER fuzzers INCLUDE REGEX "/fuzz/[^/]+_fuzz\\.cpp$")
  foreach(fuzzer ${fuzzers})
    get_filename_component(stem ${fuzzer} NAME_WE)
    string(REGEX REPLACE "_fuzz$" "" name ${stem})
    get_filename_component(dir ${fuzzer} DIRECTORY)
    file(GLOB support CONFIGURE_DEPENDS ${dir}/support/*.cpp)
    set(corpus ${dir}/corpus/${name})
    if(NOT IS_DIRECTORY ${corpus})
      message(WARNING "fuzz target ${name} has no seed corpus at ${corpus}")
    endif()
    if(ARG_REPLAY)
      add_executable(${stem} ${fuzzer} ${support})
      target_link_libraries(${stem} PRIVATE orlet_fuzz_replay)
    else()
      add_executable(${stem} ${fuzzer} ${support})
      target_link_options(${stem} PRIVATE -fsanitize=fuzzer)
      add_dependencies(fuzz-targets ${stem})
    endif()
    target_include_directories(${stem} PRIVATE ${PROJECT_BINARY_DIR}/generated ${dir})
    target_link_libraries(${stem} PRIVATE ${library})
    orlet_warnings(${stem})
    if(ARG_MLX_PCH)
      orlet_use_mlx_pch(${stem})
    endif()
    if(ARG_REPLAY)
      if(IS_DIRECTORY ${corpus})
        add_test(NAME fuzz.${name} COMMAND $<TARGET_FILE:${stem}> ${corpus})
        set_tests_properties(fuzz.${name} PROPERTIES LABELS "fuzz;${library}")
      endif()
      continue()
    endif()
    set(dict "")
    if(EXISTS ${dir}/${name}.dict)
      set(dict ${dir}/${name}.dict)
    endif()
    set(flags "")
    if(EXISTS ${dir}/${name}.options)
      set(flags ${dir}/${name}.options)
    endif()
    add_test(NAME fuzz.${name}
      COMMAND ${PROJECT_SOURCE_DIR}/cmake/run-fuzz-target $<TARGET_FILE:${stem}> ${corpus}
              ${PROJECT_BINARY_DIR}/fuzz/${name} ${ORLET_FUZZ_SECONDS} "${dict}" "${flags}")
    set_tests_properties(fuzz.${name} PROPERTIES LABELS "fuzz;${library}")
  endforeach()
  if(ARG_REPLAY)
    return()
  endif()
  file(GLOB_RECURSE helpers CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  list(FILTER helpers INCLUDE REGEX "/fuzz/tools/[^/]+\\.cpp$")
  foreach(helper ${helpers})
    get_filename_component(stem ${helper} NAME_WE)
    add_executable(${library}_${stem} ${helper})
    target_link_libraries(${library}_${stem} PRIVATE ${library})
    orlet_warnings(${library}_${stem})
    if(ARG_MLX_PCH)
      orlet_use_mlx_pch(${library}_${stem})
    endif()
  endforeach()
endfunction()

# orlet_tests(NAME <prefix> DEPS <targets...> [MLX_PCH] [LABELS <labels...>])
# One executable per tests/*_test.cpp (a tests/ folder at any depth below the folder, beside the
# code it tests), registered with CTest test by test; each links its folder's tests/support/,
# compiled once for all of them (the object library <prefix>_<tests folder>_support).
function(orlet_tests)
  cmake_parse_arguments(ARG "MLX_PCH" "NAME" "DEPS;LABELS" ${ARGN})
  # A build limited to some folders' tests (the thread sanitizer build).
  if(ORLET_TESTED AND NOT ARG_NAME IN_LIST ORLET_TESTED)
    return()
  endif()
  file(GLOB_RECURSE tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  list(FILTER tests INCLUDE REGEX "/tests/[^/]+_test\\.cpp$")
  foreach(test ${tests})
    get_filename_component(stem ${test} NAME_WE)
    get_filename_component(dir ${test} DIRECTORY)
    file(GLOB support CONFIGURE_DEPENDS ${dir}/support/*.cpp)
    set(exe ${ARG_NAME}_${stem})
    add_executable(${exe} ${test})
    set(targets ${exe})
    if(support)
      file(RELATIVE_PATH folder ${CMAKE_CURRENT_SOURCE_DIR} ${dir})
      string(REPLACE "/" "_" folder "${folder}")
      set(support_library ${ARG_NAME}_${folder}_support)
      if(NOT TARGET ${support_library})
        add_library(${support_library} OBJECT ${support})
        list(APPEND targets ${support_library})
      endif()
      target_link_libraries(${exe} PRIVATE ${support_library})
    endif()
    foreach(target ${targets})
      target_include_directories(${target} PRIVATE ${PROJECT_BINARY_DIR}/generated ${dir})
      target_link_libraries(${target} PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest_main Threads::Threads)
      target_compile_options(${target} PRIVATE ${ORLET_TEST_OPTIMIZATION})
      orlet_warnings(${target})
      if(ARG_MLX_PCH)
        target_link_libraries(${target} PRIVATE mlx)
        target_precompile_headers(${target} REUSE_FROM orlet_mlx_test_pch)
      endif()
    endforeach()
    # Tests compare against float references: the quantized products take their exact route
    # (tests of the integer route choose it themselves).
    gtest_discover_tests(${exe} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
      WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
      PROPERTIES LABELS "${ARG_NAME};${ARG_LABELS}" ENVIRONMENT "ORLET_CPU_PRODUCTS=exact")
  endforeach()
endfunction()

# Builds every benchmark (cmake --build build --target benchmarks).
if(ORLET_BENCHMARKS)
  add_custom_target(benchmarks)
endif()

# orlet_benchmarks(NAME <prefix> DEPS <targets...> [MLX_PCH])
# One executable per bench/*_bench.cpp (a bench/ folder at any depth); not run by the tests, so
# built only when asked for, by name or through the target benchmarks: a test run leaves them.
function(orlet_benchmarks)
  cmake_parse_arguments(ARG "MLX_PCH" "NAME" "DEPS" ${ARGN})
  if(NOT ORLET_BENCHMARKS)
    return()
  endif()
  file(GLOB_RECURSE benches CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_bench.cpp)
  list(FILTER benches INCLUDE REGEX "/bench/[^/]+_bench\\.cpp$")
  foreach(bench ${benches})
    get_filename_component(stem ${bench} NAME_WE)
    set(exe ${ARG_NAME}_${stem})
    add_executable(${exe} EXCLUDE_FROM_ALL ${bench})
    add_dependencies(benchmarks ${exe})
    target_include_directories(${exe} PRIVATE ${PROJECT_BINARY_DIR}/generated)
    target_link_libraries(${exe} PRIVATE ${ARG_DEPS} benchmark::benchmark_main)
    orlet_warnings(${exe})
    if(ARG_MLX_PCH)
      target_link_libraries(${exe} PRIVATE mlx)
      orlet_use_mlx_pch(${exe})
    endif()
  endforeach()
endfunction()
