# The scripted relay (WebSocket server on loopback) and the test CA it
# serves wss with.
add_library(relay_double STATIC
  ${CMAKE_CURRENT_SOURCE_DIR}/relay_double.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/test_ca.cpp)
# Both #include "relay_double.hpp" and #include "support/relay_double.hpp" work.
target_include_directories(relay_double PUBLIC ${CMAKE_CURRENT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/tests)
target_link_libraries(relay_double PUBLIC burrow_asio burrow_common)
