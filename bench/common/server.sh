# Shell helpers for benchmarks that time tools through the real server, the
# reply read whole by the client (curl into a file). Source it:
#
#   . "$(dirname "$0")/../common/server.sh"
#   srv=$(mktemp -d); server_start "$srv" "$BUILD/bin/quillmora-vscode-riduro"
#   trap 'server_stop "$srv"' EXIT
#   server_load "$srv" FILE
#   read -r sec cpu bytes peak <<<"$(server_best 5 "$srv" TOOL '{"max":0}' OUTFILE)"
#   read -r sec cpu <<<"$(peer_best 5 "rg -o -a -b PATTERN FILE | wc -l")"
#
# A server is a directory holding its pid, address and token, so a script
# can run two builds side by side. Peers write to a pipe, never /dev/null.
# Needs curl, python3 and bc.

now() { date +%s.%N; }

# server_start DIR BIN: starts BIN on a loopback port and waits for its
# start-up line.
server_start() {
  local dir=$1 bin=$2
  [ -x "$bin" ] || { echo "no server at $bin (build first)" >&2; return 1; }
  "$bin" -listen 127.0.0.1:0 >"$dir/startup" &
  echo $! >"$dir/pid"
  for _ in $(seq 200); do [ -s "$dir/startup" ] && break; sleep 0.05; done
  python3 - "$dir" <<'PY'
import json, sys
d = sys.argv[1]
s = json.load(open(d + "/startup"))
open(d + "/addr", "w").write(s["addr"])
open(d + "/token", "w").write(s["token"])
PY
}

# server_stop DIR: ends that server (only it) and removes DIR.
server_stop() {
  local dir=$1
  [ -f "$dir/pid" ] && { kill "$(cat "$dir/pid")" 2>/dev/null; wait "$(cat "$dir/pid")" 2>/dev/null; }
  rm -rf "$dir"
}

# pair_start WORK BUILD OTHER FILE: this build's server in WORK/a and, when
# OTHER names another build directory, that build's in WORK/b, each with
# FILE open as the working document. Both are stopped, and WORK removed,
# when the script exits.
pair_start() {
  local work=$1 build=$2 other=$3 file=$4
  mkdir -p "$work/a" "$work/b"
  # shellcheck disable=SC2064  # the paths are fixed now
  trap "server_stop '$work/a'; server_stop '$work/b'; rm -rf '$work'" EXIT
  server_start "$work/a" "$build/bin/quillmora-vscode-riduro"
  server_load "$work/a" "$file"
  if [ -n "$other" ]; then
    server_start "$work/b" "$other/bin/quillmora-vscode-riduro"
    server_load "$work/b" "$file"
  fi
}

# rpc DIR BODY OUTFILE
rpc() {
  curl -s --max-time 900 -H "Authorization: Bearer $(cat "$1/token")" -H "Content-Type: application/json" \
    --data-binary "$2" -o "$3" "http://$(cat "$1/addr")/rpc"
}

# server_load DIR FILE: opens FILE as the working document.
server_load() {
  rpc "$1" "{\"method\":\"QuillmoraLoadFile\",\"args\":[\"$2\",false]}" "$1/load.json"
  grep -q '"result"' "$1/load.json" || { cat "$1/load.json" >&2; return 1; }
}

# server_call DIR TOOL PARAMS OUTFILE: one call; prints wall seconds, the
# server's CPU seconds, the reply's bytes and the server's peak resident
# KiB during the call (VmHWM, reset first).
server_call() {
  local dir=$1 pid hz
  pid=$(cat "$dir/pid")
  hz=$(getconf CLK_TCK)
  echo 5 >"/proc/$pid/clear_refs"
  local t0 t1 c0 c1
  c0=$(awk -v hz="$hz" '{print ($14 + $15) / hz}' "/proc/$pid/stat")
  t0=$(now)
  rpc "$dir" "{\"method\":\"QuillmoraRunTool\",\"args\":[\"$2\",$3]}" "$4"
  t1=$(now)
  c1=$(awk -v hz="$hz" '{print ($14 + $15) / hz}' "/proc/$pid/stat")
  echo "$(echo "$t1 - $t0" | bc -l) $(echo "$c1 - $c0" | bc -l) $(stat -c %s "$4")" \
    "$(awk '/VmHWM/ {print $2}' "/proc/$pid/status")"
}

# server_best N DIR TOOL PARAMS OUTFILE: the fastest of N calls (its line as
# server_call prints it).
server_best() {
  local n=$1 line best=""
  shift
  for _ in $(seq "$n"); do
    line=$(server_call "$@")
    if [ -z "$best" ] || [ "$(echo "${line%% *} < ${best%% *}" | bc -l)" = 1 ]; then best=$line; fi
  done
  echo "$best"
}

# server_rss DIR: the server's resident KiB now.
server_rss() { awk '/VmRSS/ {print $2}' "/proc/$(cat "$1/pid")/status"; }

# peer_best N CMD: the fastest of N runs of a shell command; prints wall and
# CPU seconds (user + system) of that run.
peer_best() {
  local n=$1 b="" bc=""
  shift
  for _ in $(seq "$n"); do
    local t0 t1 d c
    t0=$(now)
    c=$( { /usr/bin/time -f "%U %S" bash -c "$*" >/dev/null; } 2>&1 | tail -1 | awk '{print $1 + $2}')
    t1=$(now)
    d=$(echo "$t1 - $t0" | bc -l)
    if [ -z "$b" ] || [ "$(echo "$d < $b" | bc -l)" = 1 ]; then b=$d; bc=$c; fi
  done
  echo "$b $bc"
}

# peer_peak_kb CMD: the peak resident KiB of a command (GNU time).
peer_peak_kb() { { /usr/bin/time -f "%M" bash -c "$*" >/dev/null; } 2>&1 | tail -1; }

# ratio A B: A / B to three decimals.
ratio() { printf '%.3f' "$(echo "$1 / $2" | bc -l)"; }

# libraries_corpus PATH SIZE: PATH made, when it does not have SIZE bytes,
# from the machine's shared libraries laid end to end and repeated, then
# read once so that timed runs find it in the page cache.
libraries_corpus() {
  local corpus=$1 size=$2
  if [ "$(stat -c %s "$corpus" 2>/dev/null || echo 0)" != "$size" ]; then
    echo "making $corpus" >&2
    : >"$corpus"
    while [ "$(stat -c %s "$corpus")" -lt "$size" ]; do
      find /usr/lib/x86_64-linux-gnu -maxdepth 2 -name '*.so*' -type f -size +64k -print0 | sort -z |
        xargs -0 cat >>"$corpus"
    done
    truncate -s "$size" "$corpus"
  fi
  cat "$corpus" >/dev/null
}
