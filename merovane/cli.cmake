# merovane_cli: the command line, process entry and serving phase; and the executable.
add_library(merovane_cli STATIC
  ${CMAKE_CURRENT_SOURCE_DIR}/flags.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/run.cpp)
target_include_directories(merovane_cli PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(merovane_cli PUBLIC common logger text)

add_executable(merovane ${CMAKE_CURRENT_SOURCE_DIR}/main.cpp)
target_link_libraries(merovane PRIVATE merovane_cli)

merovane_test(merovane_flags_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/flags_test.cpp
  LIBS merovane_cli)
merovane_test(merovane_cli_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/cli_test.cpp
  LIBS merovane_cli)
if(NOT MEROVANE_FUZZ)
  add_dependencies(merovane_cli_test merovane)
endif()
if(TARGET merovane_cli_test)
  target_compile_definitions(merovane_cli_test PRIVATE MEROVANE_EXE="$<TARGET_FILE:merovane>")
endif()
