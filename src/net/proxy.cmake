add_library(burrow_relayproxy STATIC
  ${CMAKE_CURRENT_SOURCE_DIR}/proxy_config.cpp)
target_link_libraries(burrow_relayproxy PUBLIC burrow_asio burrow_common)
