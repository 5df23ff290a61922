# Decoding a fetched 128-row result into a ReportResult and printing its cells as page text.
if(benchmark_FOUND AND TARGET merovane_eval)
  add_executable(decode_bench ${CMAKE_CURRENT_LIST_DIR}/decode_bench.cpp)
  target_link_libraries(decode_bench PRIVATE merovane_eval benchmark::benchmark Threads::Threads)
endif()
