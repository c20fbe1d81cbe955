# vantoril_embed(target file namespace name): a source of `target` made at build time, in which
# `std::string_view namespace::name()` holds the bytes of `file` exactly (a page's style sheet
# or script kept as a file of its own). Run as a script (-P) it writes that source.
if(CMAKE_SCRIPT_MODE_FILE)
  file(READ "${IN}" text)
  # The pages take them as they are between their tags.
  string(FIND "${text}" "</" close)
  if(NOT close EQUAL -1)
    message(FATAL_ERROR "${IN} holds \"</\", which would end its element in a page")
  endif()
  file(READ "${IN}" hex HEX)
  string(LENGTH "${hex}" length)
  set(body "")
  # 48 bytes a line, each as \xNN: no escape runs into the next.
  foreach(at RANGE 0 ${length} 96)
    string(SUBSTRING "${hex}" ${at} 96 piece)
    if(piece STREQUAL "")
      break()
    endif()
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "\\\\x\\1" piece "${piece}")
    string(APPEND body "      \"${piece}\"\n")
  endforeach()
  file(WRITE "${OUT}"
       "// Made from ${IN} at build time; edit that file instead.\n"
       "#include <string_view>\n\n"
       "namespace ${NAMESPACE} {\n\n"
       "std::string_view ${NAME}() {\n"
       "  static constexpr char bytes[] =\n"
       "${body}      \"\";\n"
       "  return {bytes, sizeof bytes - 1};\n"
       "}\n\n"
       "}  // namespace ${NAMESPACE}\n")
  return()
endif()

function(vantoril_embed target file namespace name)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/embedded/${name}.cpp)
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DIN=${file} -DOUT=${out} -DNAMESPACE=${namespace} -DNAME=${name}
            -P ${CMAKE_CURRENT_FUNCTION_LIST_FILE}
    DEPENDS ${file} ${CMAKE_CURRENT_FUNCTION_LIST_FILE}
    COMMENT "Embedding ${file}" VERBATIM)
  target_sources(${target} PRIVATE ${out})
endfunction()
