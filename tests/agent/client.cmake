add_executable(backoff_tests ${CMAKE_CURRENT_SOURCE_DIR}/backoff_test.cpp)
target_link_libraries(backoff_tests PRIVATE burrow_agent_core GTest::gtest_main)
gtest_discover_tests(backoff_tests DISCOVERY_MODE PRE_TEST)

add_executable(reconnect_fsm_tests ${CMAKE_CURRENT_SOURCE_DIR}/reconnect_fsm_test.cpp)
target_link_libraries(reconnect_fsm_tests PRIVATE burrow_agent_core GTest::gtest_main)
gtest_discover_tests(reconnect_fsm_tests DISCOVERY_MODE PRE_TEST)

add_executable(in_flight_tests ${CMAKE_CURRENT_SOURCE_DIR}/in_flight_test.cpp)
target_link_libraries(in_flight_tests PRIVATE burrow_agent_core GTest::gtest_main)
gtest_discover_tests(in_flight_tests DISCOVERY_MODE PRE_TEST)

add_executable(client_tests ${CMAKE_CURRENT_SOURCE_DIR}/client_test.cpp)
target_link_libraries(client_tests PRIVATE burrow_agent relay_double GTest::gtest_main)
gtest_discover_tests(client_tests DISCOVERY_MODE PRE_TEST PROPERTIES TIMEOUT 120)

add_executable(client_forward_tests ${CMAKE_CURRENT_SOURCE_DIR}/client_forward_test.cpp)
target_link_libraries(client_forward_tests PRIVATE burrow_agent relay_double burrow_origin_double GTest::gtest_main)
gtest_discover_tests(client_forward_tests DISCOVERY_MODE PRE_TEST PROPERTIES TIMEOUT 120)

# Moves into a network namespace of its own; a process per test, as
# gtest_discover_tests runs them, keeps that from reaching other tests.
add_executable(client_keepalive_tests ${CMAKE_CURRENT_SOURCE_DIR}/client_keepalive_test.cpp)
target_link_libraries(client_keepalive_tests PRIVATE burrow_agent relay_double GTest::gtest_main)
gtest_discover_tests(client_keepalive_tests DISCOVERY_MODE PRE_TEST PROPERTIES TIMEOUT 120)
