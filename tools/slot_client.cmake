add_library(slot_client_lib
  ${CMAKE_CURRENT_LIST_DIR}/slot_client/slot_setup.cc
  ${CMAKE_CURRENT_LIST_DIR}/slot_client/client_session.cc
  ${CMAKE_CURRENT_LIST_DIR}/slot_client/run_report.cc)
target_include_directories(slot_client_lib PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(slot_client_lib PUBLIC dravo_channels dravo_init_data dravo_fs dravo_sys dravo_xml)

add_executable(slot_client ${CMAKE_CURRENT_LIST_DIR}/slot_client/main.cc)
target_link_libraries(slot_client PRIVATE slot_client_lib)

dravo_add_tests(slot_client_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/slot_client/slot_client_test.cc
  LIBS slot_client_lib dravo_proc)
