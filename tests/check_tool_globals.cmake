# The dbutil tool is a host of the handle and the explicit entries: no
# object of it refers to a global of the library, but for the column table,
# whose names it reads.
#   cmake -DLIB=libdbutil.so -DOBJECTS="a.o;b.o;..." -P check_tool_globals.cmake
cmake_minimum_required(VERSION 3.16)

include(${CMAKE_CURRENT_LIST_DIR}/nm_scan.cmake)

defined_data(globals BDGRSV -D --defined-only ${LIB})
if(NOT "qordb" IN_LIST globals OR NOT "ForOpenSong" IN_LIST globals)
  message(FATAL_ERROR "no globals found in ${LIB}: ${globals}")
endif()
list(REMOVE_ITEM globals table_item)

references_to(found globals "${OBJECTS}")
if(NOT "${found}" STREQUAL "")
  string(REPLACE ";" "\n  " found "${found}")
  message(FATAL_ERROR "the tool refers to globals of the library:\n  ${found}")
endif()
list(LENGTH OBJECTS count)
message(STATUS "${count} objects of the tool refer to no global of the library but the column table")
