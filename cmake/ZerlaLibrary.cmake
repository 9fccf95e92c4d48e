# One library per tree: every .cpp below its folders except tests (*_test.cpp), benchmarks
# (*_bench.cpp), fuzz targets (*_fuzz.cpp) and test support (testing/ folders, linked into the
# test binary and the benchmarks only). Each library gets one GoogleTest binary; test suites
# whose name ends in "NetnsTest" need root and network namespaces and carry the CTest label "netns";
# those ending in "InteropTest" run an independent peer program and carry the label "interop".

function(zerla_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror)
  if(ZERLA_SANITIZE)
    # At the sanitizer builds' -O1, GCC 12's flow-based warnings fire on library code that is
    # sound (std::optional, vector growth); the release build keeps them as errors.
    target_compile_options(${target} PRIVATE -Wno-maybe-uninitialized -Wno-array-bounds
      -Wno-stringop-overflow -Wno-stringop-overread)
  endif()
endfunction()

# Tests, benchmarks and fuzz targets need no more debug information than line tables for their
# backtraces; full debug information stays with the code that ships.
function(zerla_line_tables_only target)
  target_compile_options(${target} PRIVATE -g1)
endfunction()

function(zerla_library name)
  cmake_parse_arguments(ARG "" "" "DIRS;DEPS" ${ARGN})
  set(all_sources)
  set(protos)
  foreach(dir ${ARG_DIRS})
    file(GLOB_RECURSE found CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/${dir}/*.cpp)
    list(APPEND all_sources ${found})
    file(GLOB_RECURSE found_protos CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/${dir}/*.proto)
    list(APPEND protos ${found_protos})
  endforeach()
  set(lib_sources ${all_sources})
  list(FILTER lib_sources EXCLUDE REGEX "(_test|_bench|_fuzz)\\.cpp$|/testing/")
  set(test_sources ${all_sources})
  list(FILTER test_sources INCLUDE REGEX "_test\\.cpp$")
  set(support_sources ${all_sources})
  list(FILTER support_sources INCLUDE REGEX "/testing/")
  list(FILTER support_sources EXCLUDE REGEX "(_test|_bench|_fuzz)\\.cpp$")
  set(bench_sources ${all_sources})
  list(FILTER bench_sources INCLUDE REGEX "_bench\\.cpp$")
  set(fuzz_sources ${all_sources})
  list(FILTER fuzz_sources INCLUDE REGEX "_fuzz\\.cpp$")

  if(NOT lib_sources AND NOT protos)
    # A tree that has no code yet still takes part in the dependency chain.
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
  else()
    add_library(${name} STATIC ${lib_sources})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} PUBLIC ${ARG_DEPS})
    zerla_warnings(${name})
  endif()
  if(protos)
    # Generated headers sit in the build tree under the same relative path as the .proto.
    protobuf_generate(TARGET ${name} LANGUAGE cpp PROTOS ${protos}
      IMPORT_DIRS ${PROJECT_SOURCE_DIR} PROTOC_OUT_DIR ${PROJECT_BINARY_DIR}/proto)
    target_include_directories(${name} PUBLIC ${PROJECT_BINARY_DIR}/proto)
  endif()

  # Test support of a library (its testing/ folders) is a library of its own, so that the tests
  # of every library above it can use it too (the network-namespace fixture of base, say).
  if(ZERLA_BUILD_TESTS)
    add_library(${name}_testing INTERFACE)
    if(support_sources)
      add_library(${name}_testing_impl STATIC ${support_sources})
      target_link_libraries(${name}_testing_impl PUBLIC ${name} GTest::gmock)
      zerla_warnings(${name}_testing_impl)
      zerla_line_tables_only(${name}_testing_impl)
      target_link_libraries(${name}_testing INTERFACE ${name}_testing_impl)
    endif()
    foreach(dep ${ARG_DEPS})
      if(TARGET ${dep}_testing)
        target_link_libraries(${name}_testing INTERFACE ${dep}_testing)
      endif()
    endforeach()
  endif()

  if(ZERLA_BUILD_TESTS AND test_sources)
    set(test_bin ${name}_tests)
    add_executable(${test_bin} ${test_sources})
    target_link_libraries(${test_bin} PRIVATE ${name} ${name}_testing GTest::gmock GTest::gtest_main)
    zerla_warnings(${test_bin})
    zerla_line_tables_only(${test_bin})
    gtest_discover_tests(${test_bin} TEST_PREFIX "${name}." TEST_FILTER "-*NetnsTest.*:*InteropTest.*"
      DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 TEST_LIST ${name}_unit PROPERTIES LABELS unit TIMEOUT 300)
    # Suites named "*InteropTest" run an independent peer program as a black box.
    gtest_discover_tests(${test_bin} TEST_PREFIX "${name}." TEST_FILTER "*InteropTest.*" DISCOVERY_MODE PRE_TEST
      DISCOVERY_TIMEOUT 60 TEST_LIST ${name}_interop PROPERTIES LABELS interop TIMEOUT 300)
    gtest_discover_tests(${test_bin} TEST_PREFIX "${name}." TEST_FILTER "*NetnsTest.*" DISCOVERY_MODE PRE_TEST
      DISCOVERY_TIMEOUT 60 TEST_LIST ${name}_netns PROPERTIES LABELS netns TIMEOUT 600
      RUN_SERIAL TRUE)
  endif()

  if(ZERLA_BUILD_BENCHMARKS AND bench_sources)
    add_executable(${name}_bench ${bench_sources})
    # Benchmarks may set up what they measure with the test support.
    target_link_libraries(${name}_bench PRIVATE ${name} $<TARGET_NAME_IF_EXISTS:${name}_testing>
      benchmark::benchmark_main)
    zerla_warnings(${name}_bench)
    zerla_line_tables_only(${name}_bench)
  endif()

  # Fuzz targets define LLVMFuzzerTestOneInput. The toolchain's clang cannot compile this code
  # base (its libstdc++ <expected> needs newer concepts), so they link against our own driver,
  # which replays a seed corpus and mutates it for a bounded time; any libFuzzer-compatible
  # engine can drive the same entry point.
  if(ZERLA_BUILD_TESTS)
    foreach(fuzz_src ${fuzz_sources})
      get_filename_component(fuzz_name ${fuzz_src} NAME_WE)
      add_executable(${fuzz_name} ${fuzz_src})
      target_link_libraries(${fuzz_name} PRIVATE ${name} ${name}_testing zerla_fuzz_driver)
      zerla_warnings(${fuzz_name})
      zerla_line_tables_only(${fuzz_name})
      # Each target starts from its seed corpus, testdata/<target> beside its source.
      get_filename_component(fuzz_dir ${fuzz_src} DIRECTORY)
      add_test(NAME fuzz.${fuzz_name}
        COMMAND ${fuzz_name} --seconds=20 ${fuzz_dir}/testdata/${fuzz_name})
      set_tests_properties(fuzz.${fuzz_name} PROPERTIES LABELS fuzz TIMEOUT 120)
    endforeach()
  endif()
endfunction()
