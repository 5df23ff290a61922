# merovane_web: the built-in files, templates, request handlers and the route table.
foreach(dep merovane_eval merovane_report rest http text logger bindata)
  if(NOT TARGET ${dep})
    message(WARNING "merovane_web: ${dep} is not part of this build; skipped")
    return()
  endif()
endforeach()
find_package(ZLIB REQUIRED)
add_library(merovane_web STATIC
  ${CMAKE_CURRENT_SOURCE_DIR}/bindata.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/init.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/misc.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/handler.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/cross_site.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/routes.cpp)
target_include_directories(merovane_web PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(merovane_web PUBLIC
  merovane_eval merovane_report rest http text logger bindata ZLIB::ZLIB Threads::Threads)

# Unit tests of the built-in files, the content types and the templates.
merovane_test(merovane_web_unit_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/web_unit_test.cpp
  LIBS merovane_web)
# The compiled templates against kainjow on the same data.
merovane_test(merovane_page_render_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/page_render_test.cpp LIBS merovane_web)
# The pages over a real server, a real store file and a real PostgreSQL.
if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/web_test.cpp)
  merovane_test(merovane_web_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/web_test.cpp
    LIBS merovane_web LABELS tsan)
endif()

foreach(t merovane_web_unit_test merovane_web_test)
  if(TARGET ${t})
    target_compile_definitions(${t} PRIVATE MEROVANE_WEB_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  endif()
endforeach()

# The cross-site guard: its decision on a table of requests, and the real executable refusing
# cross-site posts over HTTP (against the PostgreSQL of scripts/with-postgres).
merovane_test(merovane_cross_site_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/cross_site_test.cpp
  LIBS merovane_web)

# Saving survives SIGKILL of the service: runs the executable and the store checker.
merovane_test(merovane_web_crash_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/web_crash_test.cpp
  LIBS merovane_web)
# The executable is defined after this file is included; add the dependencies at the end.
function(_merovane_web_crash_deps)
  if(TARGET merovane_web_crash_test AND TARGET merovane)
    add_dependencies(merovane_web_crash_test merovane)
  endif()
  if(TARGET merovane_web_crash_test AND TARGET merovane-store)
    add_dependencies(merovane_web_crash_test merovane-store)
  endif()
  if(TARGET merovane_cross_site_test AND TARGET merovane)
    add_dependencies(merovane_cross_site_test merovane)
  endif()
endfunction()
cmake_language(DEFER CALL _merovane_web_crash_deps)
