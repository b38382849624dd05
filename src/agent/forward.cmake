# The local forwarder: an HTTP/1.1 client on Beast and Asio coroutines, with
# the pure pieces it is built from (request target, header rules, body sink,
# gzip decoding, idle-connection bookkeeping, the exchange's decisions and
# failure texts). Dialling shares the address loop of net/tcp_connect.
add_library(burrow_forward STATIC
  ${CMAKE_CURRENT_SOURCE_DIR}/forward.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/forward_rules.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/forward_errors.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/forward_request.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/forward_body.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/http_text.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/local_url.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/gzip.cpp)
target_link_libraries(burrow_forward PUBLIC burrow_tunnel burrow_netbase burrow_platform burrow_asio burrow_common ZLIB::ZLIB)
