# Report evaluation through the PostgreSQL pool, compared with pgbench by bench/pg.sh.
if(benchmark_FOUND AND TARGET merovane_eval)
  add_executable(pg_bench ${CMAKE_CURRENT_LIST_DIR}/pg_bench.cpp)
  target_link_libraries(pg_bench PRIVATE merovane_eval benchmark::benchmark Threads::Threads)
endif()
