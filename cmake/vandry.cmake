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

# vandry_test(NAME SOURCES ... [DEPS ...] [LABELS ...] [COST SECONDS] [ENVIRONMENT VAR=VALUE ...])
#   One gtest binary per library. Each test runs in its own process, so the
#   process-wide singletons start fresh in every test. Every test is labelled
#   with its binary's name (scripts/test picks binaries by label) and with the
#   binary's LABELS. The binary's main gives the whole run a throw-away home,
#   root and machine-wide prefix (testbed/support/test_main.cc).
#   COST: about how long one of its tests takes. ctest starts the costliest
#   first while it has no timings of its own (a fresh build); without it the
#   window runs, which take seconds each where most tests take tenths, come
#   last in the order and one of them ends the whole run a minute after the rest.
function(vandry_test name)
  cmake_parse_arguments(ARG "" "COST" "SOURCES;DEPS;LABELS;ENVIRONMENT" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} vandry_testsupport vandry_test_main GTest::gmock)
  set(props LABELS ${name})
  if(ARG_COST)
    list(APPEND props COST ${ARG_COST})
  endif()
  if(ARG_ENVIRONMENT)
    list(APPEND props ENVIRONMENT "${ARG_ENVIRONMENT}")
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 PROPERTIES ${props})
  # The discovery passes each property value on as a list's items, so a second
  # label would become a property name (and push ENVIRONMENT out): the binary's
  # LABELS are set on the discovered tests afterwards, by a file ctest reads
  # after the discovery's.
  if(ARG_LABELS)
    set(labels_file "${CMAKE_CURRENT_BINARY_DIR}/${name}_labels.cmake")
    file(WRITE "${labels_file}"
         "if(${name}_TESTS)\n  set_tests_properties(\${${name}_TESTS} PROPERTIES LABELS \"${name};${ARG_LABELS}\")\nendif()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${labels_file}")
  endif()
endfunction()
