# Shared target helpers: one library per folder, one test executable per test file.

function(orlet_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wno-missing-field-initializers)
  if(ORLET_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

configure_file(${CMAKE_CURRENT_LIST_DIR}/TestPaths.h.in ${PROJECT_BINARY_DIR}/generated/TestPaths.h @ONLY)

# One precompiled <mlx/mlx.h> shared by every target that asks for it.
add_library(orlet_mlx_pch OBJECT ${CMAKE_CURRENT_LIST_DIR}/pch.cpp)
target_link_libraries(orlet_mlx_pch PUBLIC mlx)
target_precompile_headers(orlet_mlx_pch PRIVATE <mlx/mlx.h>)
orlet_warnings(orlet_mlx_pch)

function(orlet_use_mlx_pch target)
  target_precompile_headers(${target} REUSE_FROM orlet_mlx_pch)
endfunction()

# orlet_library(NAME <target> [DEPS <targets...>] [MLX_PCH] [TOOLS_ARE_SOURCES])
# Sources: every .cpp below the folder except those in tests/, bench/ and fuzz/ folders at any
# depth and in the folder's own tools/ (its executables and scripts), unless TOOLS_ARE_SOURCES
# says that tools/ is a concept folder of the library.
function(orlet_library)
  cmake_parse_arguments(ARG "MLX_PCH;TOOLS_ARE_SOURCES" "NAME" "DEPS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  list(FILTER sources EXCLUDE REGEX "/(tests|bench|fuzz)/")
  if(NOT ARG_TOOLS_ARE_SOURCES)
    list(FILTER sources EXCLUDE REGEX "^${CMAKE_CURRENT_SOURCE_DIR}/tools/")
  endif()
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
endfunction()

# orlet_tests(NAME <prefix> DEPS <targets...> [MLX_PCH] [LABELS <labels...>])
# One executable per tests/*_test.cpp (a tests/ folder at any depth below the folder, beside the
# code it tests), registered with CTest test by test; each links its folder's tests/support/.
function(orlet_tests)
  cmake_parse_arguments(ARG "MLX_PCH" "NAME" "DEPS;LABELS" ${ARGN})
  file(GLOB_RECURSE tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  list(FILTER tests INCLUDE REGEX "/tests/[^/]+_test\\.cpp$")
  foreach(test ${tests})
    get_filename_component(stem ${test} NAME_WE)
    get_filename_component(dir ${test} DIRECTORY)
    file(GLOB support CONFIGURE_DEPENDS ${dir}/support/*.cpp)
    set(exe ${ARG_NAME}_${stem})
    add_executable(${exe} ${test} ${support})
    target_include_directories(${exe} PRIVATE ${PROJECT_BINARY_DIR}/generated ${dir})
    target_link_libraries(${exe} PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest_main Threads::Threads)
    orlet_warnings(${exe})
    if(ARG_MLX_PCH)
      target_link_libraries(${exe} PRIVATE mlx)
      orlet_use_mlx_pch(${exe})
    endif()
    gtest_discover_tests(${exe} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
      WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
      PROPERTIES LABELS "${ARG_NAME};${ARG_LABELS}")
  endforeach()
endfunction()

# orlet_benchmarks(NAME <prefix> DEPS <targets...> [MLX_PCH])
# One executable per bench/*_bench.cpp (a bench/ folder at any depth); built, not run by the tests.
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
    add_executable(${exe} ${bench})
    target_include_directories(${exe} PRIVATE ${PROJECT_BINARY_DIR}/generated)
    target_link_libraries(${exe} PRIVATE ${ARG_DEPS} benchmark::benchmark_main)
    orlet_warnings(${exe})
    if(ARG_MLX_PCH)
      target_link_libraries(${exe} PRIVATE mlx)
      orlet_use_mlx_pch(${exe})
    endif()
  endforeach()
endfunction()
