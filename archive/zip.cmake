# The archive facade and its ZIP engine over the static ZIP library and
# zlib, so that the wrapper ships as one self-contained binary.
find_library(DRAVO_MINIZIP_LIB NAMES libminizip.a REQUIRED)
find_library(DRAVO_ZLIB_LIB NAMES libz.a REQUIRED)
find_path(DRAVO_MINIZIP_INCLUDE minizip/zip.h REQUIRED)

add_library(dravo_archive
  zip_facade.cc
  zip_create.cc
  zip_extract.cc
  zip_entry_name.cc
  zip_io.cc
  zip_reader.cc
  zip_file_list.cc
  zip_list.cc
)
target_include_directories(dravo_archive PUBLIC ${PROJECT_SOURCE_DIR} ${DRAVO_MINIZIP_INCLUDE})
target_compile_definitions(dravo_archive PRIVATE _FILE_OFFSET_BITS=64)
target_link_libraries(dravo_archive PUBLIC dravo_fs dravo_base ${DRAVO_MINIZIP_LIB} ${DRAVO_ZLIB_LIB})

dravo_add_tests(zip_test
  SOURCES zip_test.cc zip_entry_name_test.cc zip_file_list_test.cc zip_list_test.cc
  LIBS dravo_archive)
