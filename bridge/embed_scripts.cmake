# Page scripts are kept as plain .js files and compiled into the program as
# std::string_view constants in namespace mirvo::scripts.
#
#   mirvo_embed_scripts(OUTPUT <generated .cpp> HEADER <generated .hpp>
#                       SCRIPTS kName=path/to/file.js ...)
#
# Relative script paths are taken from the calling directory. The generated
# files are rebuilt whenever a script (or this file) changes. The header is
# included by its file name, so the caller puts its directory on an include path.
#
# Run with `cmake -P` this same file does the generation itself.

if(CMAKE_SCRIPT_MODE_FILE)
  # Bytes as hex escapes: any content survives, with no delimiter to collide with.
  function(_mirvo_script_literal path out_literal out_size)
    file(READ "${path}" hex HEX)
    string(LENGTH "${hex}" digits)
    math(EXPR size "${digits} / 2")
    set(literal "")
    set(offset 0)
    while(offset LESS digits)
      string(SUBSTRING "${hex}" ${offset} 48 chunk)
      string(REGEX REPLACE "(..)" "\\\\x\\1" chunk "${chunk}")
      string(APPEND literal "\n    \"${chunk}\"")
      math(EXPR offset "${offset} + 48")
    endwhile()
    if(literal STREQUAL "")
      set(literal "\n    \"\"")
    endif()
    set(${out_literal} "${literal}" PARENT_SCOPE)
    set(${out_size} "${size}" PARENT_SCOPE)
  endfunction()

  get_filename_component(header_name "${HEADER}" NAME)
  set(header "// Generated from the page scripts by bridge/embed_scripts.cmake; do not edit.\n")
  string(APPEND header "#pragma once\n\n#include <string_view>\n\nnamespace mirvo::scripts {\n\n")
  set(source "// Generated from the page scripts by bridge/embed_scripts.cmake; do not edit.\n")
  string(APPEND source "#include \"${header_name}\"\n\nnamespace mirvo::scripts {\n")
  foreach(entry IN LISTS SCRIPTS)
    string(FIND "${entry}" "=" eq)
    string(SUBSTRING "${entry}" 0 ${eq} name)
    math(EXPR after "${eq} + 1")
    string(SUBSTRING "${entry}" ${after} -1 path)
    _mirvo_script_literal("${path}" literal size)
    get_filename_component(file_name "${path}" NAME)
    string(APPEND header "// ${file_name}\nextern const std::string_view ${name};\n")
    string(APPEND source "\n// ${path}\nconstexpr char ${name}Text[${size} + 1] =${literal};\n")
    string(APPEND source "constinit const std::string_view ${name}{${name}Text, ${size}};\n")
  endforeach()
  string(APPEND header "\n}  // namespace mirvo::scripts\n")
  string(APPEND source "\n}  // namespace mirvo::scripts\n")
  file(WRITE "${HEADER}" "${header}")
  file(WRITE "${OUTPUT}" "${source}")
  return()
endif()

set(_MIRVO_EMBED_SCRIPTS_FILE "${CMAKE_CURRENT_LIST_FILE}")

function(mirvo_embed_scripts)
  cmake_parse_arguments(PARSE_ARGV 0 ARG "" "OUTPUT;HEADER" "SCRIPTS")
  if(NOT ARG_OUTPUT OR NOT ARG_HEADER OR NOT ARG_SCRIPTS)
    message(FATAL_ERROR "mirvo_embed_scripts: OUTPUT, HEADER and SCRIPTS are required")
  endif()
  set(entries)
  set(depends)
  foreach(entry IN LISTS ARG_SCRIPTS)
    if(NOT entry MATCHES "^([A-Za-z_][A-Za-z0-9_]*)=(.+)$")
      message(FATAL_ERROR "mirvo_embed_scripts: expected name=path, got `${entry}`")
    endif()
    set(name "${CMAKE_MATCH_1}")
    get_filename_component(path "${CMAKE_MATCH_2}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
    list(APPEND entries "${name}=${path}")
    list(APPEND depends "${path}")
  endforeach()
  add_custom_command(
    OUTPUT "${ARG_OUTPUT}" "${ARG_HEADER}"
    COMMAND "${CMAKE_COMMAND}" "-DOUTPUT=${ARG_OUTPUT}" "-DHEADER=${ARG_HEADER}" "-DSCRIPTS=${entries}"
            -P "${_MIRVO_EMBED_SCRIPTS_FILE}"
    DEPENDS ${depends} "${_MIRVO_EMBED_SCRIPTS_FILE}"
    COMMENT "Embedding page scripts"
    VERBATIM)
endfunction()
