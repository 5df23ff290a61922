# Path decoding, cleaning and routing through a route table like the service's.
merovane_fuzzer(http_path SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/http_path_fuzz.cpp LIBS http)
