# Project-wide helpers: one library per folder, tests beside the code.

# The warnings of our own targets (generated code and third-party headers are compiled without
# them). -Wshadow: a name that hides another of an enclosing scope makes a reader, or an edit,
# take the one for the other.
set(RV_WARNINGS -Wall -Wextra -Wshadow -Werror -Wno-missing-field-initializers)

# rv_target_name(<var> <folder>) turns "zeduve/tools/remote" into "zeduve_tools_remote".
function(rv_target_name out folder)
  string(REPLACE "/" "_" name "${folder}")
  string(REPLACE "-" "_" name "${name}")
  set(${out} "${name}" PARENT_SCOPE)
endfunction()

# Adds the listed folders; later folders may depend on earlier ones. A macro, so that what a
# folder sets with PARENT_SCOPE reaches the folders after it. A listed folder without a
# CMakeLists.txt stops the configuration: a renamed or deleted folder must leave the list too.
macro(rv_add_folders)
  foreach(folder ${ARGN})
    if(NOT EXISTS "${CMAKE_CURRENT_SOURCE_DIR}/${folder}/CMakeLists.txt")
      message(FATAL_ERROR
        "rv_add_folders: ${CMAKE_CURRENT_SOURCE_DIR}/${folder}/CMakeLists.txt does not exist; "
        "remove \"${folder}\" from the folder list or restore the folder")
    endif()
    add_subdirectory(${folder})
  endforeach()
endmacro()

# rv_declare_library(<target> <alias> SOURCES ... [PUBLIC ...] [PRIVATE ...])
# The common part of the two helpers below: a static library with the project's include root and
# warnings, and its rv:: alias.
function(rv_declare_library target alias)
  cmake_parse_arguments(ARG "" "" "SOURCES;PUBLIC;PRIVATE" ${ARGN})
  add_library(${target} STATIC ${ARG_SOURCES})
  add_library(rv::${alias} ALIAS ${target})
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR})
  target_compile_options(${target} PRIVATE ${RV_WARNINGS})
  target_link_libraries(${target} PUBLIC ${ARG_PUBLIC} PRIVATE ${ARG_PRIVATE})
endfunction()

# rv_library(SOURCES ... [PUBLIC ...] [PRIVATE ...])
# Declares the library of the current folder as rv_<folder> with the alias rv::<folder>.
function(rv_library)
  file(RELATIVE_PATH folder "${PROJECT_SOURCE_DIR}" "${CMAKE_CURRENT_SOURCE_DIR}")
  rv_target_name(name "${folder}")
  rv_declare_library(rv_${name} ${name} ${ARGN})
endfunction()

# rv_test_library(SOURCES ... [PUBLIC ...] [PRIVATE ...])
# Declares the test support code of the current folder (clients, fixtures, environments) as
# rv_<folder>_testing with the alias rv::<folder>_testing. Only tests and benchmarks link it, so
# that nothing written for tests ends up in the service binary.
function(rv_test_library)
  file(RELATIVE_PATH folder "${PROJECT_SOURCE_DIR}" "${CMAKE_CURRENT_SOURCE_DIR}")
  rv_target_name(name "${folder}")
  rv_declare_library(rv_${name}_testing ${name}_testing ${ARGN})
endfunction()

# rv_header_library([PUBLIC ...])
# Declares the library of a folder that holds headers only as an INTERFACE target rv_<folder> with
# the alias rv::<folder>; what its headers use goes to PUBLIC.
function(rv_header_library)
  cmake_parse_arguments(ARG "" "" "PUBLIC" ${ARGN})
  file(RELATIVE_PATH folder "${PROJECT_SOURCE_DIR}" "${CMAKE_CURRENT_SOURCE_DIR}")
  rv_target_name(name "${folder}")
  add_library(rv_${name} INTERFACE)
  add_library(rv::${name} ALIAS rv_${name})
  target_include_directories(rv_${name} INTERFACE ${PROJECT_SOURCE_DIR})
  target_link_libraries(rv_${name} INTERFACE ${ARG_PUBLIC})
endfunction()

# rv_test(<name> SOURCES ... [DEPS ...] [LABELS ...] [TIMEOUT s])
# One GoogleTest binary; each test case becomes one ctest test with the given labels.
function(rv_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  if(NOT ARG_LABELS)
    set(ARG_LABELS unit)
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${RV_WARNINGS})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${name}
    PROPERTIES LABELS "${ARG_LABELS}" TIMEOUT ${ARG_TIMEOUT}
    DISCOVERY_TIMEOUT 60)
endfunction()

# rv_npm_install(COMMENT <text> [OUTPUTS <file>...])
# Installs the npm packages pinned by the current folder's package.json and package-lock.json
# into <binary folder>/npm at build time, without running their install scripts. Sets npm_dir and
# npm_stamp (a file the install writes last) in the caller; OUTPUTS names the installed files
# that other rules depend on.
function(rv_npm_install)
  cmake_parse_arguments(ARG "" "COMMENT" "OUTPUTS" ${ARGN})
  set(dir ${CMAKE_CURRENT_BINARY_DIR}/npm)
  set(stamp ${dir}/node_modules/.package-lock.json)
  add_custom_command(
    OUTPUT ${stamp} ${ARG_OUTPUTS}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${dir}
    COMMAND ${CMAKE_COMMAND} -E copy_if_different
            ${CMAKE_CURRENT_SOURCE_DIR}/package.json ${CMAKE_CURRENT_SOURCE_DIR}/package-lock.json
            ${dir}
    COMMAND ${RV_NPM} ci --prefix ${dir} --ignore-scripts --no-audit --no-fund --loglevel=error
    DEPENDS package.json package-lock.json
    COMMENT "${ARG_COMMENT}"
    VERBATIM)
  set(npm_dir ${dir} PARENT_SCOPE)
  set(npm_stamp ${stamp} PARENT_SCOPE)
endfunction()

# rv_embed_files(<target> NAMESPACE <ns> FILES <name>|<path>... [DEPENDS <file>...])
# Compiles files into <target> and generates the header "<folder>/embedded_files.h" declaring
#   const std::map<std::string_view, std::string_view>& <ns>::EmbeddedFiles();
# which maps each name to the file's bytes. The assembler's .incbin copies the bytes, so a large
# file costs no compile time, and the files are read when the target is built: a changed file
# rebuilds the generated source. DEPENDS names further files whose change must rebuild it (the
# stamp of the step that produces the files).
function(rv_embed_files target)
  cmake_parse_arguments(ARG "" "NAMESPACE" "FILES;DEPENDS" ${ARGN})
  file(RELATIVE_PATH folder "${PROJECT_SOURCE_DIR}" "${CMAKE_CURRENT_SOURCE_DIR}")
  set(dir ${CMAKE_CURRENT_BINARY_DIR}/generated/${folder})
  set(asm "")
  set(table "")
  set(paths "")
  set(i 0)
  foreach(entry ${ARG_FILES})
    string(REPLACE "|" ";" parts "${entry}")
    list(GET parts 0 name)
    list(GET parts 1 path)
    list(APPEND paths ${path})
    # A zero byte after each file keeps the symbols of an empty file apart.
    set(symbol ${target}_embedded_${i})
    string(APPEND asm "__asm__(\".section .rodata\\n.balign 16\\n.global ${symbol}\\n"
                      "${symbol}:\\n.incbin \\\"${path}\\\"\\n.global ${symbol}_end\\n"
                      "${symbol}_end:\\n.byte 0\\n.previous\");\n"
                      "extern \"C\" const char ${symbol}[], ${symbol}_end[];\n")
    string(APPEND table
           "      {\"${name}\", {${symbol}, size_t(${symbol}_end - ${symbol})}},\n")
    math(EXPR i "${i} + 1")
  endforeach()
  set(declaration
      "const std::map<std::string_view, std::string_view>& EmbeddedFiles()")
  file(WRITE ${dir}/embedded_files.h.in
       "// Generated by rv_embed_files (cmake/rv.cmake): the files compiled into ${target}.\n"
       "#pragma once\n\n#include <map>\n#include <string_view>\n\n"
       "namespace ${ARG_NAMESPACE} {\n\n// The embedded files' bytes by name.\n${declaration};\n\n"
       "}  // namespace ${ARG_NAMESPACE}\n")
  file(WRITE ${dir}/embedded_files.cpp.in
       "// Generated by rv_embed_files (cmake/rv.cmake).\n"
       "#include \"${folder}/embedded_files.h\"\n\n#include <cstddef>\n\n${asm}\n"
       "namespace ${ARG_NAMESPACE} {\n\n${declaration} {\n"
       "  static const std::map<std::string_view, std::string_view> files{\n${table}  };\n"
       "  return files;\n}\n\n}  // namespace ${ARG_NAMESPACE}\n")
  # Copied only when changed, so that a new configuration rebuilds nothing.
  configure_file(${dir}/embedded_files.h.in ${dir}/embedded_files.h COPYONLY)
  configure_file(${dir}/embedded_files.cpp.in ${dir}/embedded_files.cpp COPYONLY)
  set_source_files_properties(${dir}/embedded_files.cpp PROPERTIES
    OBJECT_DEPENDS "${paths};${ARG_DEPENDS}")
  target_sources(${target} PRIVATE ${dir}/embedded_files.cpp)
  target_include_directories(${target} PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/generated)
endfunction()
