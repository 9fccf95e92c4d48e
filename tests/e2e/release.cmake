# Tests of the release artefacts (label "release"): the static programs are really static, every
# build answers `version`, the packed copy is smaller and behaves as the program itself, and the
# static GnuTLS with the p11-kit stand-in completes a TLS 1.3 handshake.
if(ZERLA_BUILD_RELEASE)
  zerla_static_executable(static_tls_check SOURCES ${CMAKE_CURRENT_LIST_DIR}/static_tls_check.cpp)
  target_include_directories(static_tls_check PRIVATE ${GNUTLS_INCLUDE_DIRS})
  add_test(NAME release.static_tls_check COMMAND static_tls_check)
  set_tests_properties(release.static_tls_check PROPERTIES LABELS release TIMEOUT 60)

  add_executable(packed_probe ${CMAKE_CURRENT_LIST_DIR}/packed_probe.c)
  zerla_warnings(packed_probe)
  zerla_pack(packed_probe_packed packed_probe ${PROJECT_BINARY_DIR}/packed_probe.packed)

  add_executable(release_tests ${CMAKE_CURRENT_LIST_DIR}/release_test.cpp)
  target_link_libraries(release_tests PRIVATE GTest::gtest_main)
  target_include_directories(release_tests PRIVATE ${PROJECT_SOURCE_DIR})
  target_compile_definitions(release_tests PRIVATE
    ZERLA_AGENT_DYNAMIC="$<TARGET_FILE:zerla-agent>"
    ZERLA_AGENT_STATIC="$<TARGET_FILE:zerla-agent-static>"
    ZERLA_AGENT_PACKED="${PROJECT_BINARY_DIR}/zerla-agent.packed"
    ZERLA_PACKER="$<TARGET_FILE:zerla_packer>"
    ZERLA_UNPACK_STUB="$<TARGET_FILE:zerla_unpack_stub>"
    ZERLA_STATIC_TLS_CHECK="$<TARGET_FILE:static_tls_check>"
    ZERLA_PROBE="$<TARGET_FILE:packed_probe>"
    ZERLA_PROBE_PACKED="${PROJECT_BINARY_DIR}/packed_probe.packed"
    ZERLA_TEST_TMP="${PROJECT_BINARY_DIR}/release_test_tmp")
  add_dependencies(release_tests zerla-agent zerla-agent-packed packed_probe_packed static_tls_check)
  zerla_warnings(release_tests)
  gtest_discover_tests(release_tests TEST_PREFIX "release." DISCOVERY_MODE PRE_TEST
    PROPERTIES LABELS release TIMEOUT 120)
endif()
