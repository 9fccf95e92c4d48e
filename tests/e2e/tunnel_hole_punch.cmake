# The pairing relay's loopback test, and the tunnel test in which two agents behind NATs punch a
# direct link through the relay program started with --pairing (pairing_relay.cpp is linked into
# that program with the other *_relay.cpp files).
if(ZERLA_BUILD_TESTS)
  zerla_e2e_test_binary(zerla_pairing_relay_tests
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/pairing_relay_test.cpp
      ${CMAKE_CURRENT_LIST_DIR}/pairing_relay.cpp ${CMAKE_CURRENT_LIST_DIR}/test_relay_handlers.cpp
    LIBS zerla_agent zerla_p2p_testing zerla_base_testing
    PROPERTIES LABELS unit TIMEOUT 120)

  # Needs root (namespaces, TUN devices, packet filter) and ping.
  zerla_e2e_test_binary(zerla_tunnel_hole_punch_tests
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/tunnel_hole_punch_netns_test.cpp
    LIBS zerla_tunnel_topology
    PROPERTIES LABELS netns TIMEOUT 300 RUN_SERIAL TRUE)
endif()
