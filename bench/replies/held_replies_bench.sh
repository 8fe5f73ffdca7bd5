#!/usr/bin/env bash
# The real server's memory under clients that do not read, and after load:
#   held    N clients each ask for a large reply ("entropy", window 4096,
#           step 1, over a 6 MiB file: about 130 MB of JSON) and never read
#           it; the server's peak resident memory while they hang on, and
#           how many were answered 503 instead
#   idle    rounds of 128 and then 200 concurrent clients, each making a
#           few calls with replies of a few MB; the server's resident memory
#           once they are gone and it is idle (2 s later)
# The machine's load is printed with the figures: it is shared.
#
#   bench/replies/held_replies_bench.sh [BUILD_DIR] [CLIENTS...]
#
# (default clients: 8 24; "0" runs the idle rounds alone). Needs python3.
set -euo pipefail

BUILD=${1:-build}
shift || true
CLIENTS=("$@")
[ ${#CLIENTS[@]} -gt 0 ] || CLIENTS=(8 24)
BIN=${BIN:-"$BUILD/bin/quillmora-vscode-riduro"}
[ -x "$BIN" ] || { echo "no server at $BIN (build first)" >&2; exit 1; }

WORK=$(mktemp -d)
trap 'kill $PID 2>/dev/null; wait $PID 2>/dev/null; rm -rf "$WORK"' EXIT
head -c $((6 << 20)) /dev/urandom >"$WORK/corpus.bin"
"$BIN" -listen 127.0.0.1:0 >"$WORK/out" &
PID=$!
for _ in $(seq 100); do [ -s "$WORK/out" ] && break; sleep 0.05; done
echo "load: $(cat /proc/loadavg)"

python3 - "$WORK/out" "$PID" "$WORK/corpus.bin" "${CLIENTS[@]}" <<'PY'
import json, socket, sys, threading, time

addr = json.load(open(sys.argv[1]))
pid, corpus, clients = sys.argv[2], sys.argv[3], [int(c) for c in sys.argv[4:]]
host, port = addr["addr"].rsplit(":", 1)

def request(method, args):
    body = json.dumps({"method": method, "args": args}).encode()
    return (b"POST /rpc HTTP/1.1\r\nHost: h\r\nAuthorization: Bearer " + addr["token"].encode() +
            b"\r\nContent-Type: application/json\r\nContent-Length: " + str(len(body)).encode() + b"\r\n\r\n" + body)

def dial():
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    s.connect((host, int(port)))
    return s

def call(method, args):
    s = dial()
    s.sendall(request(method, args))
    data = b""
    while True:
        got = s.recv(1 << 20)
        if not got:
            break
        data += got
        head, sep, rest = data.partition(b"\r\n\r\n")
        if sep:
            n = int([l for l in head.split(b"\r\n") if l.lower().startswith(b"content-length")][0].split(b":")[1])
            if len(rest) >= n:
                break
    s.close()
    return data

def rss_kb(field="VmRSS"):
    for line in open(f"/proc/{pid}/status"):
        if line.startswith(field):
            return int(line.split()[1])
    return 0

call("QuillmoraLoadFile", [corpus, False])
big = ["entropy", {"window": "4096", "step": "1"}]
for n in [c for c in clients if c > 0]:
    time.sleep(1)
    base = rss_kb()
    socks = []
    for _ in range(n):
        s = dial()
        s.sendall(request("QuillmoraRunTool", big))
        socks.append(s)
    peak = base
    until = time.time() + 20
    while time.time() < until:
        peak = max(peak, rss_kb())
        time.sleep(0.1)
    busy = ok = 0
    for s in socks:
        s.settimeout(0.5)
        try:
            head = s.recv(64)
        except OSError:
            head = b""
        busy += head.startswith(b"HTTP/1.1 503")
        ok += head.startswith(b"HTTP/1.1 200")
        s.close()
    print(f"held {n} clients: rss before {base // 1024} MB, peak {peak // 1024} MB; 200: {ok}, 503: {busy}",
          flush=True)
    time.sleep(3)

def worker():
    for args in (["entropy", {"window": "4096", "step": "64"}], ["hashes", {}], ["strings", {"min": 6}]):
        call("QuillmoraRunTool", args)

time.sleep(1)
print(f"idle before rounds: {rss_kb() // 1024} MB", flush=True)
for n in (128, 200):
    threads = [threading.Thread(target=worker) for _ in range(n)]
    t0 = time.time()
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    print(f"round of {n} clients: {time.time() - t0:.1f} s, peak so far {rss_kb('VmHWM') // 1024} MB", flush=True)
time.sleep(2)
print(f"idle after rounds: {rss_kb() // 1024} MB", flush=True)
PY
echo "load: $(cat /proc/loadavg)"
