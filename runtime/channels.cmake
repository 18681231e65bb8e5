add_library(dravo_channels ${CMAKE_CURRENT_LIST_DIR}/shared_segment.cc)
target_include_directories(dravo_channels PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(dravo_channels PUBLIC dravo_base)

dravo_add_tests(channels_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/shared_segment_test.cc
  LIBS dravo_channels
  LABELS tsan)
