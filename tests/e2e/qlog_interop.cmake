# The trace header against an independent QUIC implementation's qlog output (Debian's ngtcp2
# example programs, run as black boxes).
if(ZERLA_BUILD_TESTS)
  zerla_e2e_test_binary(zerla_qlog_interop_tests
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/qlog_interop_test.cpp
    LIBS zerla_quic zerla_base_testing nlohmann_json::nlohmann_json
    PROPERTIES LABELS interop TIMEOUT 120)
endif()
