# Agents in namespaces under a frozen neighbour and a flood of flows.
if(ZERLA_BUILD_TESTS)
  # Needs root (namespaces, TUN devices, packet filter), ping and iperf3.
  zerla_e2e_test_binary(zerla_neighbour_isolation_tests
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/neighbour_isolation_netns_test.cpp
    LIBS zerla_tunnel_topology
    PROPERTIES LABELS netns TIMEOUT 600 RUN_SERIAL TRUE)
endif()
