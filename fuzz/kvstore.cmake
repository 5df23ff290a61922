merovane_fuzzer(kvstore SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/kvstore_fuzz.cpp LIBS kvstore)
