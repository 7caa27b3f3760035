# Installs the build tree into a fresh prefix, then builds the example host
# against it twice, as outside projects would: through pkg-config and
# through find_package(dbutil).
set(prefix ${WORK}/prefix)
file(REMOVE_RECURSE ${WORK})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD} --prefix ${prefix} RESULT_VARIABLE rc OUTPUT_QUIET)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "install failed")
endif()
# With the tool built natively, its manual pages and completion script
# are installed beside it.
if(EXISTS ${BUILD}/tools/man/dbutil.1)
  file(GLOB made RELATIVE ${BUILD}/tools/man ${BUILD}/tools/man/*.1)
  foreach(page ${made})
    file(GLOB installed ${prefix}/share/man/man1/${page})
    if(NOT installed)
      message(FATAL_ERROR "the manual page ${page} is not installed")
    endif()
  endforeach()
  if(NOT EXISTS ${prefix}/share/bash-completion/completions/dbutil)
    message(FATAL_ERROR "the bash completion script is not installed")
  endif()
endif()
file(GLOB pc_files ${prefix}/*/pkgconfig/dbutil.pc ${prefix}/*/*/pkgconfig/dbutil.pc)
list(GET pc_files 0 pc_file)
get_filename_component(pc_dir ${pc_file} DIRECTORY)
set(ENV{PKG_CONFIG_PATH} ${pc_dir})
execute_process(COMMAND pkg-config --cflags --libs dbutil OUTPUT_VARIABLE flags RESULT_VARIABLE rc
                OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT rc EQUAL 0 OR NOT flags MATCHES "-ldbutil")
  message(FATAL_ERROR "pkg-config does not find dbutil: ${flags}")
endif()
separate_arguments(flags UNIX_COMMAND "${flags}")
execute_process(COMMAND ${CC} -std=c11 ${SOURCE}/examples/host.c ${flags} -o ${WORK}/host_pkg_config RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "building against the pkg-config flags failed")
endif()
file(WRITE ${WORK}/consumer/CMakeLists.txt
  "cmake_minimum_required(VERSION 3.20)\nproject(consumer C)\nfind_package(dbutil 1 REQUIRED)\n"
  "add_executable(host ${SOURCE}/examples/host.c)\ntarget_link_libraries(host PRIVATE dbutil::dbutil)\n")
execute_process(COMMAND ${CMAKE_COMMAND} -S ${WORK}/consumer -B ${WORK}/consumer/build -DCMAKE_PREFIX_PATH=${prefix}
                -DCMAKE_C_COMPILER=${CC} RESULT_VARIABLE rc OUTPUT_QUIET)
if(rc EQUAL 0)
  execute_process(COMMAND ${CMAKE_COMMAND} --build ${WORK}/consumer/build RESULT_VARIABLE rc OUTPUT_QUIET)
endif()
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "building against find_package(dbutil) failed")
endif()
