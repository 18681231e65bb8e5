# System utilities in two layers, so that the file layer (dravo_fs) can use
# the clocks and sleeps below it without a library cycle:
#   dravo_sys        clocks, sleep, processes, random numbers (no file calls)
#   dravo_fs         files, directories, locks; links dravo_sys
#   dravo_sys_files  whole-file reads and the directory lock; links dravo_fs
add_library(dravo_sys sys_utils.cc)
target_include_directories(dravo_sys PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(dravo_sys PUBLIC dravo_base)

add_library(dravo_sys_files read_file.cc dir_lock.cc)
target_include_directories(dravo_sys_files PUBLIC ${PROJECT_SOURCE_DIR})
target_compile_definitions(dravo_sys_files PRIVATE _FILE_OFFSET_BITS=64)
target_link_libraries(dravo_sys_files PUBLIC dravo_fs dravo_sys Threads::Threads)

dravo_add_tests(sys_test
  SOURCES sys_utils_test.cc read_file_test.cc dir_lock_test.cc ${PROJECT_SOURCE_DIR}/fs/testutil.cc
  LIBS dravo_sys_files)
