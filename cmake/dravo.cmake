# dravo_add_tests(NAME SOURCES src... LIBS lib... [LABELS label...]) builds
# one GoogleTest binary and registers each of its tests with CTest, so that
# `ctest -j` runs them in parallel. The label "tsan" marks the tests that
# the ThreadSanitizer preset runs.
function(dravo_add_tests name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main Threads::Threads)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  # One variable per property: a list value would be split apart on its way
  # through test discovery, and the properties after it lost.
  set(_props ENVIRONMENT "DRAVO_SOURCE_DIR=${PROJECT_SOURCE_DIR}"
    ENVIRONMENT_MODIFICATION "DRAVO_BINARY_DIR=set:${PROJECT_BINARY_DIR}")
  if(T_LABELS)
    list(APPEND _props LABELS "${T_LABELS}")
  endif()
  gtest_discover_tests(${name}
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
    DISCOVERY_MODE PRE_TEST
    PROPERTIES ${_props})
endfunction()
