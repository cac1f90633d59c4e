# lanternix_library(name SOURCES...): a static library of ours rooted at its folder, with the
# repository root as include root ("core/store/store.hpp"), our warnings and the shared precompiled
# Boost headers. Its tests live in <folder>/tests and are added with lanternix_tests().

# One precompiled header for everything: the heavy Boost headers most targets pull in.
add_library(lanternix_pch OBJECT ${PROJECT_SOURCE_DIR}/cmake/pch.cpp)
target_precompile_headers(lanternix_pch PRIVATE ${PROJECT_SOURCE_DIR}/cmake/pch.hpp)
target_compile_options(lanternix_pch PRIVATE ${LANTERNIX_WARNINGS})
# Reused headers must see exactly the defines and flags of their users, so this target links what
# every library of ours links. A dependency that adds defines to its users (compile definitions,
# not include folders) has to be linked here too.
target_link_libraries(lanternix_pch PRIVATE Boost::headers Threads::Threads fmt::fmt spdlog::spdlog)

function(lanternix_use_pch target)
  target_precompile_headers(${target} REUSE_FROM lanternix_pch)
endfunction()

# Most of a translation unit's time goes to instantiating and optimising the same Asio, Beast and
# JSON templates its neighbours instantiate too; compiling a library's files in batches does that
# once per batch. A file that cannot share a batch (it clashes with a neighbour's internal names,
# or it must stay clear of the precompiled header) says so with SKIP_UNITY_BUILD_INCLUSION.
option(LANTERNIX_UNITY_BUILD "Compile our libraries and test binaries in batches of files" ON)
set(LANTERNIX_UNITY_BATCH_SIZE 8 CACHE STRING "Files per batch of a unity build")

function(lanternix_use_unity target)
  set_target_properties(${target} PROPERTIES UNITY_BUILD ${LANTERNIX_UNITY_BUILD}
                                             UNITY_BUILD_BATCH_SIZE ${LANTERNIX_UNITY_BATCH_SIZE})
  # g++ takes every file of a batch for a header, and warns where a class or coroutine frame of
  # a file holds a value of that file's anonymous namespace, as it would rightly in a header.
  if(LANTERNIX_UNITY_BUILD AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
  endif()
endfunction()

function(lanternix_library name)
  add_library(${name} STATIC ${ARGN})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_compile_options(${name} PRIVATE ${LANTERNIX_WARNINGS})
  target_link_libraries(${name} PUBLIC Boost::headers Threads::Threads)
  lanternix_use_pch(${name})
  lanternix_use_unity(${name})
endfunction()

# lanternix_tests(name SOURCES... LIBS libs... [TIMEOUT seconds]): one GoogleTest binary per
# library; each test may take 300 s unless the library names a longer limit.
include(GoogleTest)
function(lanternix_tests name)
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;LIBS" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  add_executable(${name} ${T_SOURCES})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/tests)
  target_compile_options(${name} PRIVATE ${LANTERNIX_WARNINGS})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  lanternix_use_pch(${name})
  lanternix_use_unity(${name})
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT ${T_TIMEOUT})
endfunction()

# lanternix_folder_library(name [SUBDIRS dirs...] [LIBS libs...]): the library of a folder made of
# every .cpp in it (and in the named subfolders), with one test binary `<name>_tests` made of
# every .cpp in each tests/ folder beside those sources.
function(lanternix_folder_library name)
  cmake_parse_arguments(L "" "TEST_TIMEOUT" "SUBDIRS;LIBS;TEST_LIBS" ${ARGN})
  set(dirs ${CMAKE_CURRENT_SOURCE_DIR})
  foreach(sub IN LISTS L_SUBDIRS)
    list(APPEND dirs ${CMAKE_CURRENT_SOURCE_DIR}/${sub})
  endforeach()
  set(sources)
  set(tests)
  foreach(dir IN LISTS dirs)
    file(GLOB found CONFIGURE_DEPENDS ${dir}/*.cpp)
    list(APPEND sources ${found})
    file(GLOB found CONFIGURE_DEPENDS ${dir}/tests/*.cpp)
    list(APPEND tests ${found})
  endforeach()
  if(sources)
    lanternix_library(${name} ${sources})
    target_link_libraries(${name} PUBLIC ${L_LIBS})
  else()
    # A folder whose first sources have not been written yet.
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${L_LIBS})
  endif()
  if(tests)
    lanternix_tests(${name}_tests SOURCES ${tests} LIBS ${name} ${L_TEST_LIBS}
                    TIMEOUT ${L_TEST_TIMEOUT})
  endif()
endfunction()
