# The pairing relay's loopback test, and the tunnel test in which two agents behind NATs punch a
# direct link through the relay program started with --pairing (pairing_relay.cpp is linked into
# that program with the other *_relay.cpp files).
if(ZERLA_BUILD_TESTS)
  add_executable(zerla_pairing_relay_tests ${CMAKE_CURRENT_LIST_DIR}/pairing_relay_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/pairing_relay.cpp ${CMAKE_CURRENT_LIST_DIR}/test_relay_handlers.cpp)
  target_link_libraries(zerla_pairing_relay_tests PRIVATE zerla_agent zerla_p2p_testing
    zerla_base_testing GTest::gmock GTest::gtest_main)
  zerla_warnings(zerla_pairing_relay_tests)
  gtest_discover_tests(zerla_pairing_relay_tests TEST_PREFIX "e2e." DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60 PROPERTIES LABELS unit TIMEOUT 120)

  # Needs root (namespaces, TUN devices, packet filter) and ping.
  add_executable(zerla_tunnel_hole_punch_tests
    ${CMAKE_CURRENT_LIST_DIR}/tunnel_hole_punch_netns_test.cpp)
  target_link_libraries(zerla_tunnel_hole_punch_tests PRIVATE zerla_tunnel_topology GTest::gmock
    GTest::gtest_main)
  zerla_warnings(zerla_tunnel_hole_punch_tests)
  gtest_discover_tests(zerla_tunnel_hole_punch_tests TEST_PREFIX "e2e." DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60 PROPERTIES LABELS netns TIMEOUT 300 RUN_SERIAL TRUE)
endif()
