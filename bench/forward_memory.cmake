# Peak-memory benchmark of LocalProxy::Forward (run through bench/proxy_memory.sh).
add_executable(forward_memory ${CMAKE_CURRENT_LIST_DIR}/forward_memory.cpp)
target_link_libraries(forward_memory PRIVATE burrow_forward)  # burrow_asio brings the thread library
