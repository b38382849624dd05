# The WebSocket client: URL and handshake tables, and the
# connection against the relay double on loopback.
add_executable(net_tests
  ${CMAKE_CURRENT_SOURCE_DIR}/ws_url_test.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/ws_handshake_test.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/websocket_test.cpp)
target_link_libraries(net_tests PRIVATE burrow_net relay_double GTest::gtest_main)
gtest_discover_tests(net_tests DISCOVERY_MODE PRE_TEST)
