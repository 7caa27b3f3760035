# The nm scans of the symbol tests (check_symbols.cmake and the globals
# tests, check_core_globals.cmake and check_tool_globals.cmake): the lines
# nm gives, which data a library or object defines, and which of a list of
# names objects refer to.

# out: the lines of nm ARGN; a failing nm fails the test.
function(nm_lines out)
  execute_process(COMMAND nm ${ARGN} OUTPUT_VARIABLE text RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "nm ${ARGN} failed")
  endif()
  string(REGEX MATCHALL "[^\n]+" lines "${text}")
  set(${out} ${lines} PARENT_SCOPE)
endfunction()

# out: the names of the symbols of the given types (nm letters, e.g.
# BDGRSV) that nm ARGN lists, type information and vtables (_ZT...) left
# out, as they are no state.
function(defined_data out types)
  nm_lines(lines ${ARGN})
  set(names "")
  foreach(line ${lines})
    if(line MATCHES "^[0-9a-fA-F]+ [${types}] ([A-Za-z_][A-Za-z0-9_]*)$")
      set(name ${CMAKE_MATCH_1})
      if(NOT name MATCHES "^_ZT")
        list(APPEND names ${name})
      endif()
    endif()
  endforeach()
  set(${out} ${names} PARENT_SCOPE)
endfunction()

# out: "FILE: NAME" for each name of the list named by names that an
# object of objects refers to without defining it.
function(references_to out names objects)
  set(found "")
  foreach(object ${objects})
    execute_process(COMMAND nm -u ${object} OUTPUT_VARIABLE text)
    string(REGEX MATCHALL "[A-Za-z_][A-Za-z0-9_]*" used "${text}")
    foreach(name ${used})
      if(name IN_LIST ${names})
        get_filename_component(file ${object} NAME)
        list(APPEND found "${file}: ${name}")
      endif()
    endforeach()
  endforeach()
  set(${out} ${found} PARENT_SCOPE)
endfunction()
