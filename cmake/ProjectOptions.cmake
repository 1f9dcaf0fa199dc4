# Warnings and sanitizers shared by every target of the project.
#
# Targets opt in with `target_link_libraries(<t> PRIVATE project_options)`, so
# third-party code (Qt's generated sources aside) is not held to our warning set.

add_library(project_options INTERFACE)
target_compile_options(project_options INTERFACE
  -Wall -Wextra -Wpedantic $<$<CXX_COMPILER_ID:GNU>:-Wshadow=local> -Wnon-virtual-dtor -Wcast-align
  -Wno-missing-field-initializers)
target_include_directories(project_options INTERFACE "${PROJECT_BINARY_DIR}/generated")

option(VESPERLY_WERROR "Treat warnings as errors" OFF)
if(VESPERLY_WERROR)
  target_compile_options(project_options INTERFACE -Werror)
endif()

if(VESPERLY_SANITIZE)
  # Applied globally so that static libraries, tests and tools agree on the
  # instrumented runtime.
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM)
  set(CMAKE_C_COMPILER_LAUNCHER "${CCACHE_PROGRAM}")
  set(CMAKE_CXX_COMPILER_LAUNCHER "${CCACHE_PROGRAM}")
endif()
