# A loopback HTTP origin that records raw requests and plays scripted replies.
add_library(burrow_origin_double STATIC ${CMAKE_CURRENT_SOURCE_DIR}/origin_double.cpp)
target_include_directories(burrow_origin_double PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(burrow_origin_double PUBLIC Threads::Threads burrow_common)
target_compile_features(burrow_origin_double PUBLIC cxx_std_20)
