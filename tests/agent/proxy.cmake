# Tests of the local forwarder. The cases that wait out the real 25-second
# limit carry the ctest label "slow" (`ctest -L slow`; `ctest -LE slow` skips
# them).
add_executable(proxy_tests
  ${CMAKE_CURRENT_SOURCE_DIR}/proxy_pieces_test.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/proxy_forward_test.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/proxy_http_server_test.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/proxy_slow_test.cpp)
target_include_directories(proxy_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(proxy_tests PRIVATE burrow_proxy burrow_origin_double GTest::gtest_main ZLIB::ZLIB)
gtest_discover_tests(proxy_tests
  TEST_FILTER "-ProxySlow.*"
  DISCOVERY_MODE PRE_TEST
  PROPERTIES TIMEOUT 180)
gtest_discover_tests(proxy_tests
  TEST_FILTER "ProxySlow.*"
  DISCOVERY_MODE PRE_TEST
  PROPERTIES LABELS slow TIMEOUT 120)
