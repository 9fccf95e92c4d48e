# The test agent (the data-plane share of the daemon in a mount namespace of its own) and the
# tunnel tests that run two of them in network namespaces.
add_executable(zerla_test_agent ${CMAKE_CURRENT_LIST_DIR}/test_agent.cpp)
target_link_libraries(zerla_test_agent PRIVATE zerla_agent)
zerla_warnings(zerla_test_agent)
