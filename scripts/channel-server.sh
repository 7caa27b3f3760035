#!/usr/bin/env bash
# Serves an update channel folder with Debian's nginx on localhost, without
# root's configuration: everything nginx writes stays in WORKDIR.
# Usage: bash scripts/channel-server.sh start WORKDIR CHANNEL_DIR PORT [RATE [SILENT_PORT]]
#       serves CHANNEL_DIR at http://127.0.0.1:PORT/; RATE (say 20k, or 0
#       for none) slows every download but the index's to RATE bytes a
#       second; SILENT_PORT
#       sends /silent/ to 127.0.0.1:SILENT_PORT and waits for it without
#       end (a server that never answers, when nothing is accepted there).
#       Returns once nginx listens.
#    or: bash scripts/channel-server.sh stop WORKDIR
#       stops it (fast shutdown: transfers in progress are cut).
set -euo pipefail
source "$(dirname "$0")/lib/arguments.sh"
read_script_arguments "$0" 6 "$@"
set -- "${script_args[@]}"

command=${1:-}
work=${2:-}
[[ -n $work ]] || { echo "usage: $0 start|stop WORKDIR ... (see $(basename "$0") --help)" >&2; exit 2; }

case $command in
  start)
    root=$(cd "$3" && pwd)
    port=$4
    rate=${5:-0}
    silent=${6:-}
    mkdir -p "$work"
    work=$(cd "$work" && pwd)
    silent_location=""
    # ^~: a prefix that the index's regular-expression location below does not take over.
    if [[ -n $silent ]]; then
      silent_location="location ^~ /silent/ { proxy_pass http://127.0.0.1:$silent/; proxy_read_timeout 1h; proxy_connect_timeout 1h; proxy_send_timeout 1h; }"
    fi
    cat >"$work/nginx.conf" <<CONF
user $(id -un);
worker_processes 1;
pid $work/nginx.pid;
error_log $work/error.log;
events { worker_connections 1024; }
http {
  access_log $work/access.log;
  client_body_temp_path $work;
  proxy_temp_path $work;
  fastcgi_temp_path $work;
  uwsgi_temp_path $work;
  scgi_temp_path $work;
  types { }
  default_type application/octet-stream;
  server {
    listen 127.0.0.1:$port;
    root $root;
    limit_rate $rate;
    location ~ /index\$ { limit_rate 0; }
    $silent_location
  }
}
CONF
    nginx -c "$work/nginx.conf" -p "$work" 2>>"$work/error.log"
    for _ in $(seq 100); do
      if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then exit 0; fi
      sleep 0.05
    done
    echo "channel-server: nginx does not listen on $port (see $work/error.log)" >&2
    exit 1
    ;;
  stop)
    [[ -f $work/nginx.pid ]] || exit 0
    pid=$(cat "$work/nginx.pid")
    kill -TERM "$pid" 2>/dev/null || true
    for _ in $(seq 100); do
      kill -0 "$pid" 2>/dev/null || exit 0
      sleep 0.05
    done
    kill -KILL "$pid" 2>/dev/null || true
    ;;
  *) echo "usage: $0 start|stop WORKDIR ..." >&2; exit 2 ;;
esac
