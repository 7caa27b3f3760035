# Sourced by the scripts to read their command lines the same way. A
# script's usage is the comment block at its head (after the #! line):
# -h and --help print it and exit 0, before the script does anything else.

# Prints the head comment of the script file $1 without its comment marks.
script_usage() {
  sed -n '2,${/^#/!q;s/^# \{0,1\}//p}' "$1"
}

# Exits 0 after printing the usage of script $1 when one of the remaining
# arguments, before a "--", is -h or --help.
answer_help() {
  local script=$1 arg
  shift
  for arg in "$@"; do
    case $arg in
      --) return 0 ;;
      -h | --help) script_usage "$script"; exit 0 ;;
    esac
  done
}

# Reads the command line of a script that takes no options and at most
# $2 arguments (-1: any number) into the array script_args. $1 is the
# script's file, the rest its arguments. -h/--help print the usage and exit
# 0; any other option, or an argument too many, is a usage error (exit 2),
# so an option is never taken for a path. "--" ends the options: what
# follows is taken as it is, a name that starts with "-" included.
read_script_arguments() {
  local script=$1 most=$2 name
  name=$(basename "$script")
  shift 2
  answer_help "$script" "$@"
  script_args=()
  while (($#)); do
    case $1 in
      --) shift; script_args+=("$@"); break ;;
      -?*) echo "$name: unknown option $1 (see $name --help)" >&2; exit 2 ;;
      *) script_args+=("$1"); shift ;;
    esac
  done
  if ((most >= 0 && ${#script_args[@]} > most)); then
    echo "$name: too many arguments: ${script_args[*]} (see $name --help)" >&2
    exit 2
  fi
}
