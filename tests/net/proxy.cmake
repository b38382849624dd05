# The relay hop through proxies: the choice of proxy, scripted proxies, and
# real tinyproxy and dante servers that the tests start on loopback (the
# files they need are in tests/support/proxies).
add_executable(relayproxy_tests
  ${CMAKE_CURRENT_SOURCE_DIR}/proxy_config_test.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/proxy_dial_test.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/proxy_servers_test.cpp)
target_compile_definitions(relayproxy_tests PRIVATE
  BURROW_PROXY_SUPPORT_DIR="${PROJECT_SOURCE_DIR}/tests/support/proxies")
target_link_libraries(relayproxy_tests PRIVATE burrow_relayproxy GTest::gtest_main)
gtest_discover_tests(relayproxy_tests DISCOVERY_MODE PRE_TEST
  PROPERTIES SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]")

# The whole relay dial (WebSocket, TLS) and the relay client through real
# tinyproxy and dante servers; each case runs as a process of its own, as
# the client reads the proxy variables once per process.
add_executable(proxy_relay_tests ${CMAKE_CURRENT_SOURCE_DIR}/proxy_relay_test.cpp)
target_compile_definitions(proxy_relay_tests PRIVATE
  BURROW_PROXY_SUPPORT_DIR="${PROJECT_SOURCE_DIR}/tests/support/proxies")
target_link_libraries(proxy_relay_tests PRIVATE burrow_net burrow_agent relay_double GTest::gtest_main)
gtest_discover_tests(proxy_relay_tests DISCOVERY_MODE PRE_TEST
  PROPERTIES TIMEOUT 120 SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]")
