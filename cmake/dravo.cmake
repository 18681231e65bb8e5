# dravo_add_tests(NAME SOURCES src... LIBS lib... [LABELS label...]) builds
# one GoogleTest binary and registers each of its tests with CTest, so that
# `ctest -j` runs them in parallel. The label "tsan" marks the tests that
# the ThreadSanitizer preset runs.
function(dravo_add_tests name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  if(NOT DRAVO_TESTS)
    # A build without tests (the release build) still declares the target,
    # so that the lines of its folder about it hold, but never builds it.
    add_executable(${name} EXCLUDE_FROM_ALL ${T_SOURCES})
    return()
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} dravo_testing)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  # One variable per property: a list value would be split apart on its way
  # through test discovery, and the properties after it lost.
  set(_props ENVIRONMENT "DRAVO_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
  if(T_LABELS)
    list(APPEND _props LABELS "${T_LABELS}")
  endif()
  gtest_discover_tests(${name}
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
    DISCOVERY_MODE PRE_TEST
    PROPERTIES ${_props})
endfunction()

# Writes, for the layer check (scripts/check_layers.py), one line per target
# of the tree: "name<TAB>type<TAB>folder<TAB>sources;...<TAB>links;...",
# with the libraries each target links directly, as given.
function(dravo_write_target_map file)
  set(_lines "")
  set(_dirs ${PROJECT_SOURCE_DIR})
  while(_dirs)
    list(POP_FRONT _dirs _dir)
    get_property(_subdirs DIRECTORY ${_dir} PROPERTY SUBDIRECTORIES)
    list(APPEND _dirs ${_subdirs})
    get_property(_targets DIRECTORY ${_dir} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(_t ${_targets})
      get_target_property(_type ${_t} TYPE)
      if(_type STREQUAL "UTILITY")
        continue()
      endif()
      get_target_property(_sources ${_t} SOURCES)
      get_target_property(_links ${_t} LINK_LIBRARIES)
      if(NOT _links)
        set(_links "")
      endif()
      file(RELATIVE_PATH _folder ${PROJECT_SOURCE_DIR} ${_dir})
      string(APPEND _lines "${_t}\t${_type}\t${_folder}\t${_sources}\t${_links}\n")
    endforeach()
  endwhile()
  file(WRITE ${file} "${_lines}")
endfunction()
