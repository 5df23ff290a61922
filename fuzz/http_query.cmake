# Query-string decoding and form-urlencoded encoding.
merovane_fuzzer(http_query SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/http_query_fuzz.cpp LIBS http)
