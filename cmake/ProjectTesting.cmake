# add_project_test(NAME <name> LABELS <label>... SOURCES <file>... LIBRARIES <lib>...
#                  [TIMEOUT <seconds>] [ENVIRONMENT <VAR=value>...])
#
# Builds one GoogleTest executable and registers each of its tests with CTest,
# labelled so that `ctest -L unit`, `-L golden` and `-L e2e` select groups.
function(add_project_test)
  cmake_parse_arguments(T "" "NAME;TIMEOUT" "LABELS;SOURCES;LIBRARIES;ENVIRONMENT" ${ARGN})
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
  gtest_discover_tests(${T_NAME}
    DISCOVERY_TIMEOUT 60
    DISCOVERY_MODE PRE_TEST
    PROPERTIES LABELS "${T_LABELS}" TIMEOUT ${T_TIMEOUT} ENVIRONMENT "${T_ENVIRONMENT}")
endfunction()
