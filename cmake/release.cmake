# The release build (DRAVO_RELEASE): what a project ships to volunteers'
# machines, whose C library it cannot know. Linked fully static, so that it
# needs no loader and no library version of the host; built from paths
# that are mapped away, so that the same sources give the same bytes in any
# checkout (SOURCE_DATE_EPOCH, set by the Makefile, fixes what a compiler
# would stamp with the time).
set(DRAVO_DIST_DIR ${PROJECT_SOURCE_DIR}/dist CACHE PATH "Where the release files are written")

# Sources are named relative to the top of the tree and the compiler's
# working directory (the build directory) becomes ".", so that addr2line,
# run at the top of a checkout, names files that are there. The later map
# wins where both match: the build directory may lie inside the tree.
add_compile_options(-ffile-prefix-map=${PROJECT_SOURCE_DIR}/=
                    -ffile-prefix-map=${PROJECT_BINARY_DIR}=.)
add_link_options(-static)

# dravo_add_dist(TARGET): a target "dist" that writes TARGET, stripped, to
# DRAVO_DIST_DIR as wrapper_<version>_<platform>, and beside it the
# unstripped copy as <that name>.debug, which addr2line reads to turn the
# crash report's addresses into functions and lines. The stripped file
# names its debug copy (a debug link), so a debugger finds it too.
function(dravo_add_dist target)
  if(NOT CMAKE_OBJCOPY)
    message(FATAL_ERROR "No objcopy for ${DRAVO_PLATFORM}: install the binutils of the toolchain")
  endif()
  set(name wrapper_${PROJECT_VERSION}_${DRAVO_PLATFORM})
  set(out ${DRAVO_DIST_DIR}/${name})
  # The debug link holds the .debug file's name without its directory.
  add_custom_command(
    OUTPUT ${out} ${out}.debug
    COMMAND ${CMAKE_COMMAND} -E make_directory ${DRAVO_DIST_DIR}
    COMMAND ${CMAKE_OBJCOPY} --only-keep-debug --discard-locals $<TARGET_FILE:${target}> ${out}.debug
    COMMAND chmod a-x ${out}.debug
    COMMAND ${CMAKE_OBJCOPY} --strip-all --add-gnu-debuglink=${out}.debug
            $<TARGET_FILE:${target}> ${out}
    DEPENDS ${target}
    COMMENT "Release files ${name} and ${name}.debug"
    VERBATIM)
  add_custom_target(dist DEPENDS ${out} ${out}.debug)
endfunction()
