# The scripted relay (WebSocket server on loopback) and the test CA it
# serves wss with.
add_library(relay_double STATIC
  ${CMAKE_CURRENT_SOURCE_DIR}/relay_double.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/test_ca.cpp)
target_include_directories(relay_double PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(relay_double PUBLIC burrow_asio)
