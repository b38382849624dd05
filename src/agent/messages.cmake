# Tunnel messages, their JSON form and Base64. Pure: no Asio, no I/O.
add_library(burrow_messages STATIC
  ${CMAKE_CURRENT_SOURCE_DIR}/messages.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/json_writer.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/json_reader.cpp
)
target_link_libraries(burrow_messages PUBLIC burrow_common)
