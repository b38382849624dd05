# A controllable TCP middlebox on loopback for fault tests, and its own test.
add_library(burrow_fault_proxy STATIC ${CMAKE_CURRENT_SOURCE_DIR}/fault_proxy.cpp)
target_include_directories(burrow_fault_proxy PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(burrow_fault_proxy PUBLIC Threads::Threads)
target_compile_features(burrow_fault_proxy PUBLIC cxx_std_20)

add_executable(fault_proxy_tests ${CMAKE_CURRENT_SOURCE_DIR}/fault_proxy_test.cpp)
target_link_libraries(fault_proxy_tests PRIVATE burrow_fault_proxy GTest::gtest_main)
gtest_discover_tests(fault_proxy_tests DISCOVERY_MODE PRE_TEST PROPERTIES TIMEOUT 60)
