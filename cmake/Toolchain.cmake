# Compiler launcher, warnings and sanitizers shared by every target of ours.

find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM)
  # One cache serves every clone of the repository on a machine: paths below the source root are
  # hashed relative to it and the build folder's own path is left out. Precompiled headers carry
  # their defines and timestamps; ccache needs to be told that is fine.
  set(CMAKE_CXX_COMPILER_LAUNCHER
      ${CMAKE_COMMAND} -E env CCACHE_BASEDIR=${PROJECT_SOURCE_DIR} CCACHE_NOHASHDIR=1
      CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
      ${CCACHE_PROGRAM})
  set(CMAKE_C_COMPILER_LAUNCHER ${CMAKE_CXX_COMPILER_LAUNCHER})
endif()
# What the objects record of their paths (line tables, __FILE__, assertion texts) reads the same
# from every clone: relative to the source root.
add_compile_options(-ffile-prefix-map=${PROJECT_SOURCE_DIR}/=)

set(LANTERNIX_WARNINGS -Wall -Wextra -Wpedantic -Wshadow=local -Wnon-virtual-dtor -Wno-missing-field-initializers)
# g++ 12 pairs Asio's coroutine-frame operator delete with the wrong operator new and warns on
# correct code (GCC bug 109224); the check has no true positives left for us to lose.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  list(APPEND LANTERNIX_WARNINGS -Wno-mismatched-new-delete)
endif()
if(LANTERNIX_WERROR)
  list(APPEND LANTERNIX_WARNINGS -Werror)
endif()

if(LANTERNIX_SANITIZE)
  # Without the vptr check: WebKit's JavaScript engine is built without type information, and our
  # copy of the standard library's shared-pointer release serves the whole process, so the check
  # would read WebKit's live control blocks as objects of no known type and stop the program.
  add_compile_options(-fsanitize=address,undefined -fno-sanitize=vptr -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined -fno-sanitize=vptr)
  # The sanitizers' instrumentation makes g++ 12 report maybe-uninitialized on correct Beast and
  # Asio code; the plain build keeps the check.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    list(APPEND LANTERNIX_WARNINGS -Wno-maybe-uninitialized)
  endif()
endif()

# Full debug information (-g) is most of every object file and of the time spent writing and
# linking it; line tables (-g1) still give every backtrace and sanitizer report its files, lines
# and inlined calls. `full` is for stepping through locals in a debugger.
set(LANTERNIX_DEBUG_INFO lines CACHE STRING "Debug information of the optimised build: full, lines or none")
set_property(CACHE LANTERNIX_DEBUG_INFO PROPERTY STRINGS full lines none)
if(LANTERNIX_DEBUG_INFO STREQUAL "lines")
  add_compile_options($<$<CONFIG:RelWithDebInfo>:-g1>)
elseif(LANTERNIX_DEBUG_INFO STREQUAL "none")
  add_compile_options($<$<CONFIG:RelWithDebInfo>:-g0>)
elseif(NOT LANTERNIX_DEBUG_INFO STREQUAL "full")
  message(FATAL_ERROR "LANTERNIX_DEBUG_INFO is full, lines or none, not ${LANTERNIX_DEBUG_INFO}")
endif()

# LLVM's linker links the test programs, with their hundreds of megabytes of objects, several times
# faster than the GNU one.
find_program(LANTERNIX_LLD ld.lld)
if(LANTERNIX_LLD)
  add_link_options(-fuse-ld=lld)
endif()

# Every target is threaded; saying so globally keeps the shared precompiled header valid for
# targets whose libraries add -pthread themselves.
add_compile_options(-pthread)
add_link_options(-pthread)
