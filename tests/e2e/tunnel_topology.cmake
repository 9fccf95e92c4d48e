# The relay program and the tunnel topologies (two test agents, directly or through that relay)
# that the tunnel tests and benchmarks build.

# Every tests/e2e/*_relay.cpp adds stream handlers to the relay program through its
# registration point (test_relay_handlers.h); such a file may use the agent's code.
file(GLOB zerla_relay_handler_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*_relay.cpp)
list(FILTER zerla_relay_handler_sources EXCLUDE REGEX "/test_relay\\.cpp$")
add_executable(zerla_test_relay ${CMAKE_CURRENT_LIST_DIR}/test_relay.cpp
  ${CMAKE_CURRENT_LIST_DIR}/test_relay_handlers.cpp ${zerla_relay_handler_sources})
target_link_libraries(zerla_test_relay PRIVATE zerla_agent zerla_p2p_testing)
zerla_warnings(zerla_test_relay)

add_library(zerla_tunnel_topology STATIC ${CMAKE_CURRENT_LIST_DIR}/tunnel_topology.cpp)
target_link_libraries(zerla_tunnel_topology PUBLIC zerla_agent zerla_agent_testing
  zerla_base_testing)
target_compile_definitions(zerla_tunnel_topology PRIVATE
  ZERLA_TEST_AGENT="$<TARGET_FILE:zerla_test_agent>"
  ZERLA_TEST_RELAY="$<TARGET_FILE:zerla_test_relay>")
add_dependencies(zerla_tunnel_topology zerla_test_agent zerla_test_relay)
zerla_warnings(zerla_tunnel_topology)
