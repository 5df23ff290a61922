# The import file of merovane-store: reportsFromJson on arbitrary bytes.
merovane_fuzzer(reports_json SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/reports_json_fuzz.cpp LIBS storetool)
