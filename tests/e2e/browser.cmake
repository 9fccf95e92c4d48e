# Browser tests (label "browser"): Debian's chromium, driven through its chromium-driver by
# python3-selenium (Debian's own python, which has it), against a test server of our own that
# runs the real engine and portal fallback over the recording data plane. Runnable alone with
# `ctest -L browser`; screenshots stay in browser-screenshots/ of the build tree.
add_executable(zerla_portal_test_server ${CMAKE_CURRENT_LIST_DIR}/portal_test_server.cpp)
target_link_libraries(zerla_portal_test_server PRIVATE zerla_agent zerla_agent_testing)
zerla_warnings(zerla_portal_test_server)

add_test(NAME browser.portal
  COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/browser/portal_page_test.py
    --server $<TARGET_FILE:zerla_portal_test_server>
    --screenshots ${PROJECT_BINARY_DIR}/browser-screenshots)
set_tests_properties(browser.portal PROPERTIES LABELS browser TIMEOUT 300)
