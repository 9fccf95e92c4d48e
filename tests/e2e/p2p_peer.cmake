# The peer program (a second process for the two-process tests, the wire check and the datagram
# benchmark), its tests and its benchmark.
add_executable(zerla_p2p_peer ${CMAKE_CURRENT_LIST_DIR}/p2p_peer.cpp)
target_link_libraries(zerla_p2p_peer PRIVATE zerla_p2p)
zerla_warnings(zerla_p2p_peer)

if(ZERLA_BUILD_TESTS OR ZERLA_BUILD_BENCHMARKS)
  add_library(zerla_peer_process STATIC ${CMAKE_CURRENT_LIST_DIR}/peer_process.cpp)
  target_link_libraries(zerla_peer_process PUBLIC zerla_base)
  zerla_warnings(zerla_peer_process)
endif()

if(ZERLA_BUILD_TESTS)
  # A test binary that starts the peer program as a second process.
  function(zerla_peer_test_binary name)
    cmake_parse_arguments(arg "" "" "SOURCES;PROPERTIES" ${ARGN})
    zerla_e2e_test_binary(${name} SOURCES ${arg_SOURCES}
      LIBS zerla_p2p zerla_p2p_testing zerla_peer_process PROPERTIES ${arg_PROPERTIES})
    target_compile_definitions(${name} PRIVATE ZERLA_P2P_PEER="$<TARGET_FILE:zerla_p2p_peer>")
    add_dependencies(${name} zerla_p2p_peer)
  endfunction()

  zerla_peer_test_binary(zerla_p2p_peer_tests
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/p2p_peer_test.cpp
    PROPERTIES LABELS unit TIMEOUT 300)
  # The wire check: needs root (a namespace to capture in) and tshark.
  zerla_peer_test_binary(zerla_dissector_tests
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/dissector_netns_test.cpp
      ${CMAKE_CURRENT_LIST_DIR}/packet_capture.cpp
    PROPERTIES LABELS netns TIMEOUT 600 RUN_SERIAL TRUE)
endif()

if(ZERLA_BUILD_BENCHMARKS)
  add_executable(zerla_quic_datagrams_bench ${CMAKE_CURRENT_LIST_DIR}/quic_datagrams_bench.cpp)
  target_link_libraries(zerla_quic_datagrams_bench PRIVATE zerla_p2p zerla_peer_process
    benchmark::benchmark)
  target_compile_definitions(zerla_quic_datagrams_bench PRIVATE
    ZERLA_P2P_PEER="$<TARGET_FILE:zerla_p2p_peer>")
  add_dependencies(zerla_quic_datagrams_bench zerla_p2p_peer)
  # Its socket manager comes from the p2p test support.
  if(TARGET zerla_p2p_testing)
    target_link_libraries(zerla_quic_datagrams_bench PRIVATE zerla_p2p_testing)
  endif()
  zerla_warnings(zerla_quic_datagrams_bench)

  # Its own second process: the program starts itself again as the peer.
  add_executable(zerla_quic_bulk_bench ${CMAKE_CURRENT_LIST_DIR}/quic_bulk_bench.cpp
    ${CMAKE_CURRENT_LIST_DIR}/quic_bulk_peer.cpp ${CMAKE_CURRENT_LIST_DIR}/hand_off_udp.cpp)
  target_link_libraries(zerla_quic_bulk_bench PRIVATE zerla_p2p zerla_peer_process
    benchmark::benchmark)
  zerla_warnings(zerla_quic_bulk_bench)
endif()
