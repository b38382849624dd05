# The hop to the relay: straight, or through the HTTP CONNECT or SOCKS5 proxy
# named by the environment. proxy_config is pure; proxy_dial holds the Asio
# side.
add_library(burrow_relayproxy STATIC
  ${CMAKE_CURRENT_SOURCE_DIR}/proxy_config.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/proxy_answer.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/proxy_dial.cpp)
target_link_libraries(burrow_relayproxy PUBLIC burrow_netbase burrow_asio burrow_common)
