# Form bodies: media types, URL-encoded and multipart bodies merged with the query.
merovane_fuzzer(http_form SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/http_form_fuzz.cpp LIBS http)
