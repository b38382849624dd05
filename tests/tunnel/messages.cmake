# Tunnel messages, the JSON writer and reader, Base64.
add_executable(messages_tests
  ${CMAKE_CURRENT_SOURCE_DIR}/base64_test.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/json_writer_test.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/json_reader_test.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/json_reference_test.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/messages_test.cpp)
# Boost.JSON serves as a reference parser in json_reference_test.cpp, built
# header-only there.
target_link_libraries(messages_tests PRIVATE burrow_tunnel Boost::headers GTest::gtest_main)
gtest_discover_tests(messages_tests DISCOVERY_MODE PRE_TEST)
