add_library(dravo_regexp
  regexp_compile.cc
  regexp_optimise.cc
  regexp_exec.cc
  regexp_sub.cc
  regexp_error.cc
)
target_include_directories(dravo_regexp PUBLIC ${PROJECT_SOURCE_DIR})

dravo_add_tests(regexp_test
  SOURCES regexp_test.cc
  LIBS dravo_regexp
  LABELS tsan)
