# add_project_test(NAME <name> LABELS <label>... SOURCES <file>... LIBRARIES <lib>...
#                  [TIMEOUT <seconds>] [ENVIRONMENT <VAR=value>...] [ONE_PROCESS])
#
# Builds one GoogleTest executable and registers each of its tests with CTest,
# labelled so that `ctest -L unit`, `-L golden` and `-L e2e` select groups.
# ONE_PROCESS registers the executable as a single CTest test instead, for
# suites whose shared set-up (an X server, an audio server) costs more than
# their tests.
function(add_project_test)
  cmake_parse_arguments(T "ONE_PROCESS" "NAME;TIMEOUT" "LABELS;SOURCES;LIBRARIES;ENVIRONMENT" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBRARIES} GTest::gmock GTest::gtest_main project_options)
  target_compile_definitions(${T_NAME} PRIVATE
    PROJECT_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    PROJECT_BINARY_DIR="${PROJECT_BINARY_DIR}")
  if(VESPERLY_SANITIZE)
    # Tests exercise allocation failures, which must surface as errors, not aborts.
    list(APPEND T_ENVIRONMENT
      "ASAN_OPTIONS=allocator_may_return_null=1:detect_leaks=1:abort_on_error=0"
      "UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1")
  endif()
  if(T_ONE_PROCESS)
    add_test(NAME ${T_NAME} COMMAND ${T_NAME})
    set_tests_properties(${T_NAME} PROPERTIES LABELS "${T_LABELS}" TIMEOUT ${T_TIMEOUT} ENVIRONMENT "${T_ENVIRONMENT}")
    return()
  endif()
  gtest_discover_tests(${T_NAME}
    DISCOVERY_TIMEOUT 60
    DISCOVERY_MODE PRE_TEST
    PROPERTIES LABELS "${T_LABELS}" TIMEOUT ${T_TIMEOUT} ENVIRONMENT "${T_ENVIRONMENT}")
endfunction()
