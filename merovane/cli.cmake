# merovane_cli: the command line, process entry and serving phase; and the executable.
add_library(merovane_cli STATIC
  ${CMAKE_CURRENT_SOURCE_DIR}/flags.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/run.cpp)
target_include_directories(merovane_cli PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(merovane_cli PUBLIC common logger text)

# The serving phase needs the store, the pool, the HTTP server and the pages. A build of only
# some folders gets an executable that reads its command line and stops after choosing the
# logger.
set(MEROVANE_CLI_SERVING OFF)
if(TARGET merovane_web AND TARGET merovane_eval AND TARGET merovane_report AND TARGET store
   AND TARGET http)
  set(MEROVANE_CLI_SERVING ON)
  target_sources(merovane_cli PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/serve.cpp)
  target_compile_definitions(merovane_cli PUBLIC MEROVANE_SERVING=1)
  target_link_libraries(merovane_cli PUBLIC merovane_web merovane_eval merovane_report store http)
else()
  message(STATUS "merovane: serving phase left out (store, pool, HTTP or pages not in this build)")
endif()

add_executable(merovane ${CMAKE_CURRENT_SOURCE_DIR}/main.cpp)
target_link_libraries(merovane PRIVATE merovane_cli)

merovane_test(merovane_flags_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/flags_test.cpp
  LIBS merovane_cli)
merovane_test(merovane_cli_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/cli_test.cpp
  LIBS merovane_cli)
if(MEROVANE_CLI_SERVING)
  # Start-up failures and serving, in process and through the real executable, against the
  # PostgreSQL of the test environment.
  merovane_test(merovane_serve_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/serve_test.cpp
    LIBS merovane_cli LABELS tsan)
endif()
foreach(t merovane_cli_test merovane_serve_test)
  if(TARGET ${t})
    add_dependencies(${t} merovane)
    target_compile_definitions(${t} PRIVATE MEROVANE_EXE="$<TARGET_FILE:merovane>")
  endif()
endforeach()
