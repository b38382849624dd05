add_library(burrow_proxy STATIC
  ${CMAKE_CURRENT_SOURCE_DIR}/proxy.cpp)
target_link_libraries(burrow_proxy PUBLIC burrow_messages burrow_asio burrow_common ZLIB::ZLIB)
