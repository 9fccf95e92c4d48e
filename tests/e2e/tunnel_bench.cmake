# The tunnel benchmark (scripts/bench tunnel): two test agents in the tunnel topologies, measured
# with iperf3 and ping beside the bare veth path. Needs root; not a test. (The topology library
# comes from a file included after this one, which CMake resolves at generation.)
if(ZERLA_BUILD_BENCHMARKS)
  add_executable(zerla_tunnel_bench ${CMAKE_CURRENT_LIST_DIR}/tunnel_bench.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tunnel_bench_measure.cpp)
  target_link_libraries(zerla_tunnel_bench PRIVATE zerla_tunnel_topology)
  zerla_warnings(zerla_tunnel_bench)
endif()
