# The pages made from dbutil's own help, which its command tables write:
# the manual pages (dbutil.1 and dbutil-COMMAND.1), the bash completion
# script and the Markdown pages of docs/commands/. Each holds the help
# text as `dbutil help COMMAND` prints it, so none can say otherwise.
#   cmake -DDBUTIL=path/to/dbutil -DMODE=man -DOUT=DIR -P dbutil-docs.cmake
#   cmake -DDBUTIL=... -DMODE=completion -DOUT=FILE -P dbutil-docs.cmake
#   cmake -DDBUTIL=... -DMODE=markdown -DOUT=DIR -P dbutil-docs.cmake
#   cmake -DDBUTIL=... -DMODE=check -DSOURCE=ROOT -DMAN=DIR -DCOMPLETION=FILE -DWORK=DIR -P dbutil-docs.cmake
# check: docs/commands/ holds what markdown makes now, the manual pages
# and the completion script are those of this dbutil, the completion
# offers exactly the options each command's help lists, and the README's
# table names every command with its synopsis.
cmake_minimum_required(VERSION 3.20)
# A byte no help holds, standing for a ';' that would split a list.
string(ASCII 1 held_semicolon)

# Runs dbutil with the arguments; its standard output into out.
function(dbutil_output out)
  execute_process(COMMAND ${DBUTIL} ${ARGN} OUTPUT_VARIABLE text RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "dbutil ${ARGN} exited with ${rc}")
  endif()
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

# The overview's commands, in its order (names), and each one's summary
# (summary_NAME).
function(read_overview)
  dbutil_output(overview --help)
  string(REPLACE ";" "${held_semicolon}" held "${overview}")
  string(REGEX MATCHALL "[^\n]*\n" lines "${held}")
  set(names "")
  set(inside FALSE)
  foreach(line ${lines})
    if(line STREQUAL "Commands:\n")
      set(inside TRUE)
    elseif(inside AND line STREQUAL "\n")
      break()
    elseif(inside AND line MATCHES "^  ([a-z]+) .*[^ ]  +([^ ][^\n]*)\n$")
      list(APPEND names ${CMAKE_MATCH_1})
      string(REPLACE "${held_semicolon}" ";" summary "${CMAKE_MATCH_2}")
      set(summary_${CMAKE_MATCH_1} "${summary}" PARENT_SCOPE)
    endif()
  endforeach()
  list(LENGTH names count)
  if(count LESS 10)
    message(FATAL_ERROR "the overview lists only ${count} commands: ${names}")
  endif()
  set(names ${names} PARENT_SCOPE)
  set(overview_text "${overview}" PARENT_SCOPE)
endfunction()

# The help of command into help_text, its synopsis into synopsis and the
# options its help lists (every name of an option line) into options.
function(read_command command)
  dbutil_output(text help ${command})
  if(NOT text MATCHES "^Usage: dbutil ${command}( ([^\n]*))?\n")
    message(FATAL_ERROR "dbutil help ${command} starts with no usage line")
  endif()
  set(synopsis "${CMAKE_MATCH_2}" PARENT_SCOPE)
  string(REPLACE ";" "${held_semicolon}" held "${text}")
  string(REGEX MATCHALL "\n  -[^\n]*" lines "${held}")
  set(found "")
  foreach(line ${lines})
    # The names: "  -o, --output FILE    help", "  --big5, --utf8   help".
    string(REGEX REPLACE "^\n  " "" line "${line}")
    string(REGEX REPLACE "  .*$" "" head "${line}")
    string(REGEX MATCHALL "(^|, )-[-A-Za-z0-9]+" names "${head}")
    foreach(name ${names})
      string(REGEX REPLACE "^, " "" name "${name}")
      list(APPEND found ${name})
    endforeach()
  endforeach()
  list(APPEND found --help)
  list(REMOVE_DUPLICATES found)
  set(options ${found} PARENT_SCOPE)
  set(help_text "${text}" PARENT_SCOPE)
endfunction()

# text as the lines of a roff no-fill block.
function(roff out text)
  string(REPLACE "\\" "\\e" text "${text}")
  string(REPLACE "-" "\\-" text "${text}")
  string(REGEX REPLACE "\n([.'])" "\n\\\\&\\1" text "\n${text}")
  string(SUBSTRING "${text}" 1 -1 text)
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

function(write_man dir)
  read_overview()
  file(MAKE_DIRECTORY ${dir})
  string(REGEX REPLACE "^Usage: dbutil COMMAND \\[ARGUMENTS\\]\n[^\n]*\n\n" "" body "${overview_text}")
  roff(body "${body}")
  set(see "")
  foreach(name ${names})
    string(APPEND see ".BR dbutil\\-${name} (1)\n")
  endforeach()
  file(WRITE ${dir}/dbutil.1
    ".TH DBUTIL 1 \"\" \"${version}\" \"dbutil manual\"\n"
    ".SH NAME\ndbutil \\- builds and queries a song catalogue database (SQLite)\n"
    ".SH SYNOPSIS\n.B dbutil\nCOMMAND [ARGUMENTS]\n"
    ".SH DESCRIPTION\n.nf\n${body}.fi\n.SH SEE ALSO\n${see}")
  foreach(name ${names})
    read_command(${name})
    string(REGEX REPLACE "^Usage: [^\n]*\n" "" body "${help_text}")
    roff(body "${body}")
    roff(shown_synopsis "${synopsis}")
    roff(shown_summary "${summary_${name}}")
    string(TOUPPER ${name} upper)
    file(WRITE ${dir}/dbutil-${name}.1
      ".TH DBUTIL\\-${upper} 1 \"\" \"${version}\" \"dbutil manual\"\n"
      ".SH NAME\ndbutil\\-${name} \\- ${shown_summary}\n"
      ".SH SYNOPSIS\n.B dbutil ${name}\n${shown_synopsis}\n"
      ".SH DESCRIPTION\n.nf\n${body}.fi\n.SH SEE ALSO\n.BR dbutil (1)\n")
  endforeach()
endfunction()

function(write_completion file)
  read_overview()
  string(REPLACE ";" " " words "${names}")
  set(cases "")
  foreach(name ${names})
    read_command(${name})
    string(REPLACE ";" " " listed "${options}")
    string(APPEND cases "    ${name}) options=\"${listed}\" ;;\n")
  endforeach()
  file(WRITE ${file}
    "# bash completion for dbutil: its commands and, after a command, the\n"
    "# options its help lists; file names everywhere else.\n"
    "_dbutil() {\n"
    "  local cur=\${COMP_WORDS[COMP_CWORD]} options\n"
    "  COMPREPLY=()\n"
    "  if [[ \$COMP_CWORD -eq 1 ]]; then\n"
    "    COMPREPLY=(\$(compgen -W \"${words} help --help --version\" -- \"\$cur\"))\n"
    "    return\n"
    "  fi\n"
    "  case \${COMP_WORDS[1]} in\n"
    "    help) [[ \$COMP_CWORD -eq 2 ]] && COMPREPLY=(\$(compgen -W \"${words}\" -- \"\$cur\")); return ;;\n"
    "${cases}"
    "    *) return ;;\n"
    "  esac\n"
    "  [[ \$cur == -* ]] && COMPREPLY=(\$(compgen -W \"\$options\" -- \"\$cur\"))\n"
    "}\n"
    "complete -o bashdefault -o default -F _dbutil dbutil\n")
endfunction()

function(write_markdown dir)
  read_overview()
  file(MAKE_DIRECTORY ${dir})
  set(index "# dbutil's commands\n\nEach page is the help of one command, as `dbutil help COMMAND` prints\nit (made from the tool's command tables by `cmake/dbutil-docs.cmake`).\n\n```\n${overview_text}```\n\n")
  foreach(name ${names})
    read_command(${name})
    string(APPEND index "- [dbutil ${name}](${name}.md): ${summary_${name}}\n")
    file(WRITE ${dir}/${name}.md "# dbutil ${name}: ${summary_${name}}\n\n```\n${help_text}```\n")
  endforeach()
  file(WRITE ${dir}/README.md "${index}")
endfunction()

# Fails naming every file of want_dir that have_dir lacks or holds otherwise.
function(compare_dirs what want_dir have_dir)
  file(GLOB wanted RELATIVE ${want_dir} ${want_dir}/*)
  file(GLOB had RELATIVE ${have_dir} ${have_dir}/*)
  set(differ "")
  foreach(name ${wanted} ${had})
    if(NOT EXISTS ${have_dir}/${name} OR NOT EXISTS ${want_dir}/${name})
      list(APPEND differ ${name})
    else()
      file(READ ${want_dir}/${name} want)
      file(READ ${have_dir}/${name} have)
      if(NOT want STREQUAL have)
        list(APPEND differ ${name})
      endif()
    endif()
  endforeach()
  list(REMOVE_DUPLICATES differ)
  if(differ)
    message(SEND_ERROR "${what} differ from dbutil's help: ${differ}")
  endif()
endfunction()

function(check)
  file(REMOVE_RECURSE ${WORK})
  write_markdown(${WORK}/commands)
  compare_dirs("docs/commands/ (made by: cmake -DDBUTIL=build/tools/dbutil -DMODE=markdown -DOUT=docs/commands -P cmake/dbutil-docs.cmake)"
               ${WORK}/commands ${SOURCE}/docs/commands)
  write_man(${WORK}/man)
  compare_dirs("the manual pages" ${WORK}/man ${MAN})
  write_completion(${WORK}/completion)
  file(READ ${WORK}/completion want)
  file(READ ${COMPLETION} have)
  if(NOT want STREQUAL have)
    message(SEND_ERROR "the completion script differs from dbutil's help")
  endif()
  # What bash completes after each command is what its help lists.
  read_overview()
  file(READ ${SOURCE}/README.md readme)
  foreach(name ${names})
    read_command(${name})
    execute_process(COMMAND bash -c "source \"$0\"; COMP_WORDS=(dbutil \"$1\" -); COMP_CWORD=2; _dbutil; printf '%s\\n' \"\${COMPREPLY[@]}\""
                            ${COMPLETION} ${name} OUTPUT_VARIABLE offered RESULT_VARIABLE rc)
    string(REGEX MATCHALL "[^\n]+" offered "${offered}")
    set(listed ${options})
    list(SORT offered)
    list(SORT listed)
    if(NOT rc EQUAL 0 OR NOT offered STREQUAL listed)
      message(SEND_ERROR "bash completes ${name} with ${offered}, its help lists ${listed}")
    endif()
    string(REPLACE "|" "\\|" shown "${synopsis}")
    string(FIND "${readme}" "| `dbutil ${name} ${shown}` |" at)
    if(at EQUAL -1)
      string(FIND "${readme}" "| `dbutil ${name}` |" at)
    endif()
    if(at EQUAL -1)
      message(SEND_ERROR "README.md's table has no row `dbutil ${name} ${synopsis}`")
    endif()
  endforeach()
endfunction()

dbutil_output(version --version)
string(STRIP "${version}" version)
if(MODE STREQUAL "man")
  write_man(${OUT})
elseif(MODE STREQUAL "completion")
  write_completion(${OUT})
elseif(MODE STREQUAL "markdown")
  write_markdown(${OUT})
elseif(MODE STREQUAL "check")
  check()
else()
  message(FATAL_ERROR "MODE is man, completion, markdown or check, not ${MODE}")
endif()
