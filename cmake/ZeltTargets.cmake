# What every test binary shares: the guard of the test framework
# (c/testing/src/test_guard.cpp: a run in which no test ran, a skip for a
# reason of the runner in CI, a thread started in a suite listed as starting
# none), and how its sources are compiled (ZELT_UNITY_TESTS): in batches of
# eight, each batch one unit. A test source compiles mostly what every test
# source compiles again, the test framework's templates and the standard
# library's, so a batch takes about half the processor time its sources take
# apart (the test sources of the plain build: 367 s against 717 s; of the
# address sanitizer build: 418 s against 856 s). The names a test source
# keeps to itself (in its anonymous namespace) must therefore differ from
# those of the other sources of its binary. g++ treats the sources included
# into a batch as headers, and warns of their types in anonymous namespaces
# as it would in a header (-Wsubobject-linkage), which here is no fault. C
# sources, which show that headers compile as C on their own, stay apart.
function(zelt_test_sources target)
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "EXECUTABLE")
    target_link_libraries(${target} PRIVATE zelt_testing_guard)
  endif()
  # Where the build optimises, the test sources are compiled at -Og: their own
  # speed hardly counts (the libraries and the gateway they test keep the
  # build's flags), and -O2 spent three quarters of their compile time in
  # optimisation and code generation (about half of it goes, and more under
  # ThreadSanitizer).
  target_compile_options(${target} PRIVATE $<$<NOT:$<CONFIG:Debug>>:-Og>)
  if(NOT ZELT_UNITY_TESTS)
    return()
  endif()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
  target_compile_options(${target} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:-Wno-subobject-linkage>)
  get_target_property(sources ${target} SOURCES)
  list(FILTER sources INCLUDE REGEX "\\.c$")
  if(sources)
    set_source_files_properties(${sources} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
  endif()
endfunction()

# The replay main() of every fuzz target (see zelt_library), compiled once.
if(NOT ZELT_FUZZ)
  add_library(zelt_fuzz_replay_main OBJECT ${CMAKE_CURRENT_LIST_DIR}/fuzz_replay_main.cpp)
endif()

# zelt_library(<name> [DEPS libs...] [TEST_DEPS libs...])
#
# One library per folder: include/ holds the public headers, src/*.cpp the units,
# src/*_test.cpp (and tests/*.c, *.cpp) the GoogleTest binary <name>_test, and
# fuzz/<target>.cpp one libFuzzer target each. Every fuzz target is also built
# with a small replay main() and run over fuzz/corpus/<target>/ as a CTest test.
# Helpers that only tests and fuzz targets use live in tests/, which only they
# see: the library itself never includes test support.
function(zelt_library name)
  cmake_parse_arguments(Z "" "" "DEPS;TEST_DEPS;COMPILE_OPTIONS" ${ARGN})
  set(dir ${CMAKE_CURRENT_SOURCE_DIR})
  file(GLOB srcs CONFIGURE_DEPENDS ${dir}/src/*.cpp ${dir}/src/*.c)
  list(FILTER srcs EXCLUDE REGEX "_test\\.(cpp|c)$")
  if(srcs)
    add_library(${name} STATIC ${srcs})
    target_include_directories(${name} PUBLIC ${dir}/include PRIVATE ${dir}/src)
    target_link_libraries(${name} PUBLIC ${Z_DEPS} Threads::Threads)
    target_compile_options(${name} PRIVATE ${Z_COMPILE_OPTIONS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${dir}/include)
    target_link_libraries(${name} INTERFACE ${Z_DEPS})
  endif()

  file(GLOB tests CONFIGURE_DEPENDS ${dir}/src/*_test.cpp ${dir}/src/*_test.c
       ${dir}/tests/*.cpp ${dir}/tests/*.c)
  if(tests AND NOT ZELT_FUZZ)
    add_executable(${name}_test ${tests})
    target_include_directories(${name}_test PRIVATE ${dir}/src ${dir}/tests)
    target_link_libraries(${name}_test PRIVATE ${name} ${Z_TEST_DEPS} GTest::gmock GTest::gtest_main)
    zelt_test_sources(${name}_test)
    gtest_discover_tests(${name}_test DISCOVERY_TIMEOUT 60
                         PROPERTIES ENVIRONMENT "ZELT_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
  endif()

  file(GLOB fuzzers CONFIGURE_DEPENDS ${dir}/fuzz/*.cpp)
  foreach(f ${fuzzers})
    get_filename_component(t ${f} NAME_WE)
    if(ZELT_FUZZ)
      add_executable(fuzz_${t} ${f})
      target_include_directories(fuzz_${t} PRIVATE ${dir}/src ${dir}/tests)
      target_link_libraries(fuzz_${t} PRIVATE ${name} ${Z_TEST_DEPS})
      target_compile_options(fuzz_${t} PRIVATE -fsanitize=fuzzer)
      target_link_options(fuzz_${t} PRIVATE -fsanitize=fuzzer)
      set_property(GLOBAL APPEND PROPERTY ZELT_FUZZ_TARGETS "fuzz_${t}|${dir}/fuzz/corpus/${t}")
    else()
      add_executable(replay_${t} ${f} $<TARGET_OBJECTS:zelt_fuzz_replay_main>)
      target_include_directories(replay_${t} PRIVATE ${dir}/src ${dir}/tests)
      target_link_libraries(replay_${t} PRIVATE ${name} ${Z_TEST_DEPS})
      add_test(NAME replay_${t} COMMAND replay_${t} ${dir}/fuzz/corpus/${t})
    endif()
  endforeach()
endfunction()
