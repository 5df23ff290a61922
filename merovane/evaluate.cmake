# merovane_eval: connection pool set-up, row limit and the evaluation of reports.
add_library(merovane_eval STATIC ${CMAKE_CURRENT_SOURCE_DIR}/database.cpp ${CMAKE_CURRENT_SOURCE_DIR}/evaluate.cpp)
target_include_directories(merovane_eval PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(merovane_eval PUBLIC common merovane_report pg text)
merovane_test(merovane_evaluate_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/evaluate_test.cpp LIBS merovane_eval LABELS tsan)
merovane_test(merovane_database_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/database_test.cpp LIBS merovane_eval)
