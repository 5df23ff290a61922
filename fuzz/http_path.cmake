# Path decoding, cleaning and routing through a route table like the service's.
merovane_fuzzer(http_path SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/http_path_fuzz.cpp LIBS http)
# Coroutines under coverage and UBSan trip clang 14's assembler; see http/CMakeLists.txt.
set_source_files_properties(${CMAKE_CURRENT_SOURCE_DIR}/http_path_fuzz.cpp PROPERTIES COMPILE_OPTIONS -fno-sanitize=undefined)
