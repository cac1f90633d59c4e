# lanternix_fuzz_program(name SOURCES files... [LIBS flags...]): a libFuzzer program,
# build/fuzz/<name>. libFuzzer comes with clang, not g++, so these programs are compiled
# by clang++ outside the g++ targets. The libstdc++ of g++ 12 hides std::expected from clang 16
# behind a feature macro that clang 16 reports one revision low although it implements what the
# header needs; the macro is raised for these programs only. Each source compiles to its own
# object through the compiler launcher, so the cache serves them as it serves the g++ objects.
find_program(LANTERNIX_FUZZ_CXX NAMES clang++-16)

function(lanternix_fuzz_program name)
  cmake_parse_arguments(F "" "" "SOURCES;LIBS" ${ARGN})
  set(sanitizers -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined)
  set(compile_flags -std=c++2b -D__cpp_concepts=202002L -Wno-macro-redefined -O1 -g
                    ${sanitizers} -ffile-prefix-map=${PROJECT_SOURCE_DIR}/= -I${PROJECT_SOURCE_DIR})
  set(objects)
  foreach(source IN LISTS F_SOURCES)
    file(RELATIVE_PATH relative ${PROJECT_SOURCE_DIR} ${source})
    set(object ${PROJECT_BINARY_DIR}/fuzz/${name}.dir/${relative}.o)
    get_filename_component(object_dir ${object} DIRECTORY)
    add_custom_command(
      OUTPUT ${object}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${object_dir}
      COMMAND ${CMAKE_CXX_COMPILER_LAUNCHER} ${LANTERNIX_FUZZ_CXX} ${compile_flags}
              -MD -MF ${object}.d -c ${source} -o ${object}
      DEPENDS ${source}
      DEPFILE ${object}.d
      COMMENT "Compiling ${relative} for the ${name} fuzz target with clang++"
      VERBATIM)
    list(APPEND objects ${object})
  endforeach()
  set(program ${PROJECT_BINARY_DIR}/fuzz/${name})
  add_custom_command(
    OUTPUT ${program}
    COMMAND ${LANTERNIX_FUZZ_CXX} ${sanitizers} ${objects} ${F_LIBS} -o ${program}
    DEPENDS ${objects}
    COMMENT "Linking the ${name} fuzz target with clang++"
    VERBATIM)
  add_custom_target(${name} ALL DEPENDS ${program})
endfunction()
