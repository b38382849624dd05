# The relay hop through proxies: the choice of proxy, scripted proxies, and
# real tinyproxy and dante servers that the tests start on loopback.
add_executable(relayproxy_tests
  ${CMAKE_CURRENT_SOURCE_DIR}/proxy_config_test.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/proxy_dial_test.cpp)
target_link_libraries(relayproxy_tests PRIVATE burrow_relayproxy GTest::gtest_main)
gtest_discover_tests(relayproxy_tests DISCOVERY_MODE PRE_TEST)
