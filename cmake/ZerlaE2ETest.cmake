# A test binary of tests/e2e: linked with GoogleTest, its tests named "e2e.<suite>.<test>" and
# listed when CTest runs them.
function(zerla_e2e_test_binary name)
  cmake_parse_arguments(arg "" "" "SOURCES;LIBS;PROPERTIES" ${ARGN})
  add_executable(${name} ${arg_SOURCES})
  target_link_libraries(${name} PRIVATE ${arg_LIBS} GTest::gmock GTest::gtest_main)
  zerla_warnings(${name})
  gtest_discover_tests(${name} TEST_PREFIX "e2e." DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    PROPERTIES ${arg_PROPERTIES})
endfunction()
