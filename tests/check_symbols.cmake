# Compares the dynamic symbols that a library defines with the global names
# of its version script, the one list of exported names.
#   cmake -DLIB=libdbutil.so -DVERSION_SCRIPT=src/dbutil.map -P check_symbols.cmake
include(${CMAKE_CURRENT_LIST_DIR}/nm_scan.cmake)

nm_lines(lines -D --defined-only ${LIB})
set(actual "")
foreach(line ${lines})
  string(REGEX REPLACE "^[0-9a-fA-F]* *[A-Za-z] +" "" name "${line}")
  string(REGEX REPLACE "@.*$" "" name "${name}")
  list(APPEND actual ${name})
endforeach()
list(SORT actual)
list(REMOVE_DUPLICATES actual)

# The names between "global:" and "local:", without comments.
file(READ ${VERSION_SCRIPT} script)
string(REGEX REPLACE "/\\*([^*]|\\*+[^*/])*\\*+/" " " script "${script}")
string(REGEX REPLACE "#[^\n]*" " " script "${script}")
if(NOT script MATCHES "global:(.*)local:")
  message(FATAL_ERROR "${VERSION_SCRIPT} has no global: ... local: section")
endif()
string(REGEX MATCHALL "[A-Za-z_][A-Za-z0-9_]*" expected "${CMAKE_MATCH_1}")
list(SORT expected)
list(REMOVE_DUPLICATES expected)
if(expected STREQUAL "")
  message(FATAL_ERROR "${VERSION_SCRIPT} lists no exported name")
endif()
if(NOT actual STREQUAL expected)
  set(missing ${expected})
  list(REMOVE_ITEM missing ${actual})
  set(extra ${actual})
  list(REMOVE_ITEM extra ${expected})
  message(FATAL_ERROR "exported symbols differ from ${VERSION_SCRIPT}\n"
          "  listed but not exported: ${missing}\n  exported but not listed: ${extra}")
endif()
message(STATUS "${LIB} exports the ${VERSION_SCRIPT} names")
