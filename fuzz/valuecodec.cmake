# decodeModel on arbitrary stored bytes.
merovane_fuzzer(valuecodec SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/valuecodec_fuzz.cpp LIBS store valuecodec)
