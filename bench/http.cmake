# A small server on the HTTP layer for the wrk comparison against nginx (bench/http.sh).
if(TARGET http)
  add_executable(http_bench_server ${CMAKE_CURRENT_SOURCE_DIR}/http_bench_server.cpp)
  target_link_libraries(http_bench_server PRIVATE http)
endif()
