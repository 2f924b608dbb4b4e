# vandry_library(NAME SOURCES ... [DEPS ...])
#   A static library whose headers are included from the repository root
#   ("platform/timing.h", "nelvoutils/logger.h").
function(vandry_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  if(ARG_DEPS)
    target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  endif()
endfunction()

# vandry_test(NAME SOURCES ... [DEPS ...] [LABELS ...])
#   One gtest binary per library. Each test runs in its own process, so the
#   process-wide singletons start fresh in every test.
function(vandry_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} vandry_testsupport GTest::gtest_main GTest::gmock)
  set(props "")
  if(ARG_LABELS)
    set(props PROPERTIES LABELS "${ARG_LABELS}")
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 ${props})
endfunction()
