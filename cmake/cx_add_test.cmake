include(GoogleTest)

# cx_add_test(<name> SOURCES <file>... [LIBRARIES <target>...] [SLOW_CASES <gtest filter>]
#             [ENVIRONMENT <var=value>...] [TIMEOUT <seconds>] [SLOW])
# cx_add_test(<name> COMMAND <command> <arg>... [ENVIRONMENT ...] [TIMEOUT ...] [SLOW]
#             [SKIP_RETURN_CODE <code>])
#
# One test room's test: a GoogleTest executable built from SOURCES whose cases are found when
# ctest runs, or one COMMAND. Every test is named after its folder ("window.AttachTest.Cancel",
# "e2e.window_smoke"), carries the folder's name as a label (ctest -L window) and a timeout,
# 120 s unless given, three times that in the sanitizer builds. SLOW marks a long test with the
# label slow, so that a local run may leave it out (ctest -LE slow); CI runs everything.
# SLOW_CASES marks only the cases a GoogleTest filter picks ("Suite.Case:Other.*").
function(cx_add_test name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "SLOW" "TIMEOUT;SKIP_RETURN_CODE;SLOW_CASES"
                        "SOURCES;COMMAND;LIBRARIES;ENVIRONMENT")
  if(arg_UNPARSED_ARGUMENTS OR (NOT arg_SOURCES AND NOT arg_COMMAND)
     OR (arg_SOURCES AND arg_COMMAND))
    message(FATAL_ERROR "cx_add_test(${name}): give SOURCES or COMMAND, and only known options")
  endif()

  # tests/window -> window, bench/flood -> bench.flood
  file(RELATIVE_PATH room ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  string(REGEX REPLACE "^tests/" "" room "${room}")
  string(REPLACE "/" "." room "${room}")

  set(labels ${room})
  if(arg_SLOW)
    list(APPEND labels slow)
  endif()
  if(NOT arg_TIMEOUT)
    set(arg_TIMEOUT 120)
  endif()
  if(CX_SANITIZE)
    math(EXPR arg_TIMEOUT "${arg_TIMEOUT} * 3")
  endif()

  if(arg_COMMAND)
    add_test(NAME ${room}.${name} COMMAND ${arg_COMMAND})
    set_tests_properties(${room}.${name} PROPERTIES LABELS "${labels}" TIMEOUT ${arg_TIMEOUT})
    if(arg_ENVIRONMENT)
      set_tests_properties(${room}.${name} PROPERTIES ENVIRONMENT "${arg_ENVIRONMENT}")
    endif()
    if(DEFINED arg_SKIP_RETURN_CODE)
      set_tests_properties(${room}.${name} PROPERTIES SKIP_RETURN_CODE ${arg_SKIP_RETURN_CODE})
    endif()
  else()
    add_executable(${name} ${arg_SOURCES})
    target_link_libraries(${name} PRIVATE ${arg_LIBRARIES})
    # Cases are listed when ctest runs, never while building.
    if(arg_SLOW_CASES)
      _cx_discover_cases(${name} ${room} "${labels}" ${arg_TIMEOUT} "${arg_ENVIRONMENT}"
                         "-${arg_SLOW_CASES}")
      list(APPEND labels slow)
      _cx_discover_cases(${name} ${room} "${labels}" ${arg_TIMEOUT} "${arg_ENVIRONMENT}"
                         "${arg_SLOW_CASES}")
    else()
      _cx_discover_cases(${name} ${room} "${labels}" ${arg_TIMEOUT} "${arg_ENVIRONMENT}" "")
    endif()
  endif()
endfunction()

function(_cx_discover_cases target room labels timeout environment filter)
  # The discovered cases get their properties through two generated scripts and a function
  # call; a list value (two labels, two variables) survives them as one value only with its
  # separators escaped for each of the four expansions.
  string(REPLACE ";" "\\\\\\\\\\\\\\\\;" labels "${labels}")
  string(REPLACE ";" "\\\\\\\\\\\\\\\\;" environment "${environment}")
  set(properties LABELS "${labels}" TIMEOUT ${timeout})
  if(environment)
    list(APPEND properties ENVIRONMENT "${environment}")
  endif()
  set(filter_option)
  if(filter)
    set(filter_option TEST_FILTER "${filter}")
  endif()
  gtest_discover_tests(${target} TEST_PREFIX ${room}. DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                       ${filter_option} PROPERTIES ${properties})
endfunction()
