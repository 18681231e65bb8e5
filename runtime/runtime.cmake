# The application runtime: start-up, timer thread and worker tick, finish
# and exit paths, diagnostics and the crash handler.

# The init data record is compiled into dravo_records with the records it
# nests; this name is what the runtime and the job driver link.
add_library(dravo_init_data INTERFACE)
target_link_libraries(dravo_init_data INTERFACE dravo_records)

add_library(dravo_runtime
  ${CMAKE_CURRENT_LIST_DIR}/log_prefix.cc
  ${CMAKE_CURRENT_LIST_DIR}/runtime_state.cc
  ${CMAKE_CURRENT_LIST_DIR}/diagnostics.cc
  ${CMAKE_CURRENT_LIST_DIR}/timer.cc
  ${CMAKE_CURRENT_LIST_DIR}/finish.cc
  ${CMAKE_CURRENT_LIST_DIR}/runtime.cc
  ${CMAKE_CURRENT_LIST_DIR}/client_channels.cc
  ${CMAKE_CURRENT_LIST_DIR}/status_messages.cc
  ${CMAKE_CURRENT_LIST_DIR}/graphics.cc
)
target_include_directories(dravo_runtime PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(dravo_runtime PUBLIC dravo_init_data dravo_channels dravo_proc dravo_fs dravo_sys dravo_xml
  Threads::Threads)

# The process-level tests run tools/runtime_probe, which tools/ adds as a
# dependency of this binary.
dravo_add_tests(runtime_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/log_prefix_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/timer_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/client_channels_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/diagnostics_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/runtime_process_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/client_process_test.cc
    ${PROJECT_SOURCE_DIR}/records/init_data_test.cc
    ${PROJECT_SOURCE_DIR}/fs/testutil.cc
  LIBS dravo_runtime
  LABELS tsan)
