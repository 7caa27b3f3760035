# The library's globals are read and written by the layer of the classic
# entries alone: no other object of the library refers to one of them, nor
# calls a function of that layer (through which it could reach one, as a
# setter of errMsg would let it).
#   cmake -DLIB=libdbutil.so -DOBJECTS="a.o;b.o;..." -DAPI_LAYER="import_api;column_table;..."
#         -P check_core_globals.cmake
# The globals are the data symbols the library exports, and the writable
# ones the objects of the API layer define (a constant table is no state).
cmake_minimum_required(VERSION 3.16)

include(${CMAKE_CURRENT_LIST_DIR}/nm_scan.cmake)

defined_data(globals BDGRSV -D --defined-only ${LIB})
set(core "")
set(layer_functions "")
foreach(object ${OBJECTS})
  get_filename_component(name ${object} NAME)
  string(REGEX REPLACE "\\.cpp\\.o(bj)?$" "" name "${name}")
  if(name IN_LIST API_LAYER)
    defined_data(own BDGSV ${object})
    list(APPEND globals ${own})
    defined_data(code TW ${object})
    list(APPEND layer_functions ${code})
  else()
    list(APPEND core ${object})
  endif()
endforeach()
list(REMOVE_DUPLICATES globals)
list(REMOVE_DUPLICATES layer_functions)
if(NOT "create_table" IN_LIST layer_functions)
  message(FATAL_ERROR "no functions found in the API layer: ${layer_functions}")
endif()
if(NOT "qordb" IN_LIST globals OR NOT "table_item" IN_LIST globals)
  message(FATAL_ERROR "no globals found in ${LIB}: ${globals}")
endif()
list(LENGTH core core_count)
if(core_count LESS 10)
  message(FATAL_ERROR "only ${core_count} objects outside the API layer: ${OBJECTS}")
endif()

set(forbidden ${globals} ${layer_functions})
references_to(found forbidden "${core}")
if(NOT "${found}" STREQUAL "")
  string(REPLACE ";" "\n  " found "${found}")
  message(FATAL_ERROR "objects outside the API layer refer to globals or to the layer's functions:\n  ${found}")
endif()
message(STATUS "${core_count} objects outside the API layer refer to no global (${globals})")
