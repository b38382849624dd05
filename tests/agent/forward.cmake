# Tests of the local forwarder. The cases that wait out the real 25-second
# limit carry the ctest label "slow" (`ctest -L slow`; `ctest -LE slow` skips
# them).
add_executable(forward_tests
  ${CMAKE_CURRENT_SOURCE_DIR}/forward_pieces_test.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/forward_rules_test.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/forward_dial_test.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/forward_test.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/forward_http_server_test.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/forward_slow_test.cpp)
target_include_directories(forward_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(forward_tests PRIVATE burrow_forward burrow_origin_double GTest::gtest_main ZLIB::ZLIB)
gtest_discover_tests(forward_tests
  TEST_FILTER "-ForwardSlow.*"
  DISCOVERY_MODE PRE_TEST
  PROPERTIES TIMEOUT 180)
gtest_discover_tests(forward_tests
  TEST_FILTER "ForwardSlow.*"
  DISCOVERY_MODE PRE_TEST
  PROPERTIES LABELS slow TIMEOUT 120)
