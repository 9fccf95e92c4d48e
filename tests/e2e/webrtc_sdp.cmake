# Chromium against the session descriptions we synthesise (label "browser"): a small program prints
# our real offer and answer texts, and the test hands them to the browser from both sides.
add_executable(zerla_webrtc_sdp_print ${CMAKE_CURRENT_LIST_DIR}/webrtc_sdp_print.cpp)
target_link_libraries(zerla_webrtc_sdp_print PRIVATE zerla_p2p)
zerla_warnings(zerla_webrtc_sdp_print)

add_test(NAME browser.webrtc_sdp
  COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/webrtc_sdp_test.py
    --printer $<TARGET_FILE:zerla_webrtc_sdp_print>
    --certificate ${PROJECT_SOURCE_DIR}/p2p-stack/p2p/transport/webrtc/testdata/certificate.der)
set_tests_properties(browser.webrtc_sdp PROPERTIES LABELS browser TIMEOUT 120
  ENVIRONMENT PYTHONPATH=${CMAKE_CURRENT_LIST_DIR}/browser)
