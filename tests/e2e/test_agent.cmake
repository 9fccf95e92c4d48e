# The test agent (the data-plane share of the daemon in a mount namespace of its own) and the
# tunnel tests that run two of them in network namespaces.
add_executable(zerla_test_agent ${CMAKE_CURRENT_LIST_DIR}/test_agent.cpp)
target_link_libraries(zerla_test_agent PRIVATE zerla_agent)
zerla_warnings(zerla_test_agent)

if(ZERLA_BUILD_TESTS)
  # Needs root (namespaces, TUN devices, packet filter), ping, iperf3 and tshark.
  zerla_e2e_test_binary(zerla_tunnel_tests
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/tunnel_netns_test.cpp
      ${CMAKE_CURRENT_LIST_DIR}/packet_capture.cpp
    LIBS zerla_tunnel_topology
    PROPERTIES LABELS netns TIMEOUT 300 RUN_SERIAL TRUE)
endif()
