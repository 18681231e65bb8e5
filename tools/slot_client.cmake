add_library(slot_client_lib
  ${CMAKE_CURRENT_LIST_DIR}/slot_client/slot_setup.cc
  ${CMAKE_CURRENT_LIST_DIR}/slot_client/client_session.cc
  ${CMAKE_CURRENT_LIST_DIR}/slot_client/run_report.cc
  ${CMAKE_CURRENT_LIST_DIR}/slot_client/wrapper_process.cc)
target_include_directories(slot_client_lib PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(slot_client_lib PUBLIC dravo_channels dravo_init_data dravo_archive dravo_proc
  dravo_fs dravo_sys dravo_xml)

add_executable(slot_client ${CMAKE_CURRENT_LIST_DIR}/slot_client/main.cc)
target_link_libraries(slot_client PRIVATE slot_client_lib)

dravo_add_tests(slot_client_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/slot_client/slot_client_test.cc
  LIBS slot_client_lib dravo_proc)

# The task and graphics program of the end-to-end tests.
add_executable(slot_task ${CMAKE_CURRENT_LIST_DIR}/slot_client/testprogs/slot_task.cc)

# End to end through the real wrapper; run under ThreadSanitizer too, since
# they are where the runtime's two threads meet the client.
if(TARGET wrapper)
  dravo_add_tests(slot_client_e2e_test
    SOURCES
      ${CMAKE_CURRENT_LIST_DIR}/slot_client/slot_client_e2e_test.cc
      ${PROJECT_SOURCE_DIR}/fs/testutil.cc
    LIBS slot_client_lib
    LABELS tsan)
  if(TARGET slot_client_e2e_test)
    target_compile_definitions(slot_client_e2e_test PRIVATE
      WRAPPER_EXE="$<TARGET_FILE:wrapper>"
      SLOT_TASK_EXE="$<TARGET_FILE:slot_task>"
      SLOT_CLIENT_EXE="$<TARGET_FILE:slot_client>")
    add_dependencies(slot_client_e2e_test wrapper slot_task slot_client)
  endif()
endif()
