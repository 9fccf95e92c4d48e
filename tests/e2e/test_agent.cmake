# The test agent (the data-plane share of the daemon in a mount namespace of its own) and the
# tunnel tests that run two of them in network namespaces.
add_executable(zerla_test_agent ${CMAKE_CURRENT_LIST_DIR}/test_agent.cpp)
target_link_libraries(zerla_test_agent PRIVATE zerla_agent)
zerla_warnings(zerla_test_agent)

if(ZERLA_BUILD_TESTS)
  # Needs root (namespaces, TUN devices, packet filter), ping, iperf3 and tshark.
  add_executable(zerla_tunnel_tests ${CMAKE_CURRENT_LIST_DIR}/tunnel_netns_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/packet_capture.cpp)
  target_link_libraries(zerla_tunnel_tests PRIVATE zerla_tunnel_topology GTest::gmock
    GTest::gtest_main)
  zerla_warnings(zerla_tunnel_tests)
  gtest_discover_tests(zerla_tunnel_tests TEST_PREFIX "e2e." DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60 PROPERTIES LABELS netns TIMEOUT 300 RUN_SERIAL TRUE)
endif()
