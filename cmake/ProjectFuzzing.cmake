# Fuzz targets for the parsers of untrusted input (libFuzzer).
#
# -DVESPERLY_FUZZ=ON (clang only) compiles everything with libFuzzer's coverage
# instrumentation and AddressSanitizer + UndefinedBehaviorSanitizer, and builds
# the targets added with add_project_fuzzer. Off by default; the test suites
# and the application are better left off in such a build:
#   CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DVESPERLY_FUZZ=ON \
#     -DVESPERLY_BUILD_APP=OFF -DVESPERLY_BUILD_TESTS=OFF -DVESPERLY_BUILD_BENCHMARKS=OFF
# docs/fuzzing.md says how to run them.

option(VESPERLY_FUZZ "Build the libFuzzer targets in fuzz/ (needs clang)" OFF)

if(VESPERLY_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "VESPERLY_FUZZ needs clang (CC=clang CXX=clang++), not ${CMAKE_CXX_COMPILER_ID}")
  endif()
  if(VESPERLY_SANITIZE)
    message(FATAL_ERROR "VESPERLY_FUZZ brings its own sanitizers; leave VESPERLY_SANITIZE off")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

# add_project_fuzzer(NAME <name> SOURCES <file>... LIBRARIES <lib>...)
#
# One libFuzzer executable whose LLVMFuzzerTestOneInput is in SOURCES. Builds
# nothing unless VESPERLY_FUZZ is on.
function(add_project_fuzzer)
  cmake_parse_arguments(F "" "NAME" "SOURCES;LIBRARIES" ${ARGN})
  if(NOT VESPERLY_FUZZ)
    return()
  endif()
  add_executable(${F_NAME} ${F_SOURCES})
  target_link_libraries(${F_NAME} PRIVATE ${F_LIBRARIES} project_options)
  target_link_options(${F_NAME} PRIVATE -fsanitize=fuzzer)
  set_property(GLOBAL APPEND PROPERTY VESPERLY_FUZZERS ${F_NAME})
endfunction()
