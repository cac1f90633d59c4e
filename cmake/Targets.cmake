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

function(lanternix_library name)
  add_library(${name} STATIC ${ARGN})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_compile_options(${name} PRIVATE ${LANTERNIX_WARNINGS})
  target_link_libraries(${name} PUBLIC Boost::headers Threads::Threads)
  lanternix_use_pch(${name})
endfunction()

# lanternix_tests(name SOURCES... LIBS libs...): one GoogleTest binary per library.
include(GoogleTest)
function(lanternix_tests name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/tests)
  target_compile_options(${name} PRIVATE ${LANTERNIX_WARNINGS})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  lanternix_use_pch(${name})
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
endfunction()

# lanternix_folder_library(name [SUBDIRS dirs...] [LIBS libs...]): the library of a folder made of
# every .cpp in it (and in the named subfolders), with one test binary `<name>_tests` made of
# every .cpp in each tests/ folder beside those sources.
function(lanternix_folder_library name)
  cmake_parse_arguments(L "" "" "SUBDIRS;LIBS;TEST_LIBS" ${ARGN})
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
    lanternix_tests(${name}_tests SOURCES ${tests} LIBS ${name} ${L_TEST_LIBS})
  endif()
endfunction()
