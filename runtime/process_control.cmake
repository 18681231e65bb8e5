# The process table from /proc, process control, and file name resolution.
add_library(dravo_proc
  ${CMAKE_CURRENT_LIST_DIR}/process_table.cc
  ${CMAKE_CURRENT_LIST_DIR}/process_control.cc
  ${CMAKE_CURRENT_LIST_DIR}/filenames.cc
)
target_include_directories(dravo_proc PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(dravo_proc PUBLIC dravo_fs dravo_sys dravo_xml)

dravo_add_tests(proc_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/process_table_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/process_control_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/filenames_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/process_control_testutil.cc
    ${PROJECT_SOURCE_DIR}/fs/testutil.cc
  LIBS dravo_proc)
