# The tunnel benchmark (scripts/bench tunnel): two test agents in the tunnel topologies, measured
# with iperf3 and ping beside the bare veth path. Needs root; not a test. (The topology library
# comes from a file included after this one, which CMake resolves at generation.)
add_library(zerla_tunnel_bench_measure STATIC ${CMAKE_CURRENT_LIST_DIR}/tunnel_bench_measure.cpp)
target_link_libraries(zerla_tunnel_bench_measure PUBLIC zerla_base_testing
  nlohmann_json::nlohmann_json)
zerla_warnings(zerla_tunnel_bench_measure)

# How the benchmark reads the tools' output.
zerla_e2e_test_binary(zerla_tunnel_bench_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tunnel_bench_measure_test.cpp
  LIBS zerla_tunnel_bench_measure
  PROPERTIES LABELS unit TIMEOUT 60)

if(ZERLA_BUILD_BENCHMARKS)
  add_executable(zerla_tunnel_bench ${CMAKE_CURRENT_LIST_DIR}/tunnel_bench.cpp)
  target_link_libraries(zerla_tunnel_bench PRIVATE zerla_tunnel_bench_measure zerla_tunnel_topology)
  zerla_warnings(zerla_tunnel_bench)
endif()
