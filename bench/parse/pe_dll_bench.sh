#!/usr/bin/env bash
# "parse" of the benchmarks' mingw-w64 PE32+ DLL through the real server
# beside `objdump -x` of the same file, in alternating rounds so that both
# see the same machine: each round one call per server (this build's and,
# when OTHER_BUILD is given, that build's) and one run of objdump. The reply
# is read whole twice over: into a file (curl -o), and into a pipe (curl |
# wc -c), as objdump's output is. For each: the fastest and the median wall
# time of ROUNDS (default 20) and the server's median peak resident memory
# during the call (VmHWM, reset before each) beside the reply's size; with
# two builds their replies must be byte for byte the same. The first round
# of each server (it faults its memory in) counts like the others. The
# machine is shared: the load is printed with the figures.
#
#   bench/parse/pe_dll_bench.sh [BUILD_DIR] [OTHER_BUILD_DIR]
set -euo pipefail
. "$(dirname "$0")/../common/pe_dll.sh"

BUILD=${1:-build}
OTHER=${2:-}
ROUNDS=${ROUNDS:-20}
command -v x86_64-w64-mingw32-gcc >/dev/null || { echo "no x86_64-w64-mingw32-gcc: nothing to time" >&2; exit 1; }
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
bench_dll "$WORK"

python3 - "$WORK" "$ROUNDS" "$BUILD" $OTHER <<'PY'
import json, os, statistics, subprocess, sys, time
work, rounds, builds = sys.argv[1], int(sys.argv[2]), sys.argv[3:]
dll = f"{work}/big.dll"
servers = []
try:
    for b in builds:
        out = open(f"{work}/startup{len(servers)}", "w+")
        p = subprocess.Popen([f"{b}/bin/quillmora-vscode-riduro", "-listen", "127.0.0.1:0"], stdout=out,
                             stderr=subprocess.DEVNULL)
        servers.append(p)
        for _ in range(200):
            time.sleep(0.05)
            out.seek(0)
            line = out.read()
            if line:
                break
        s = json.loads(line)
        p.addr, p.token = s["addr"], s["token"]

    def curl(p, body, to_pipe, path):
        cmd = ["curl", "-s", "-H", f"Authorization: Bearer {p.token}", "-H", "Content-Type: application/json",
               "--data-binary", body, f"http://{p.addr}/rpc"]
        if not to_pipe:
            subprocess.run(cmd + ["-o", path], check=True)
            return os.path.getsize(path)
        c = subprocess.Popen(cmd, stdout=subprocess.PIPE)
        n = subprocess.run(["wc", "-c"], stdin=c.stdout, stdout=subprocess.PIPE, check=True).stdout
        c.stdout.close()
        if c.wait() != 0:
            raise SystemExit("curl failed")
        return int(n)

    def peak_kib(p):
        return int(next(l for l in open(f"/proc/{p.pid}/status") if l.startswith("VmHWM")).split()[1])

    load = json.dumps({"method": "QuillmoraLoadFile", "args": [dll, False]})
    call = json.dumps({"method": "QuillmoraRunTool", "args": ["parse", {}]})
    for p in servers:
        curl(p, load, False, f"{work}/load.json")
    times = {(k, m): [] for k in range(len(servers)) for m in ("file", "pipe")}
    peaks = {k: [] for k in range(len(servers))}
    peer = []
    reply = 0
    print("load before:", open("/proc/loadavg").read().strip())
    for r in range(rounds):
        for mode in ("file", "pipe"):
            for k, p in enumerate(servers):
                open(f"/proc/{p.pid}/clear_refs", "w").write("5")
                t0 = time.perf_counter()
                reply = curl(p, call, mode == "pipe", f"{work}/reply{k}.json")
                times[(k, mode)].append(time.perf_counter() - t0)
                peaks[k].append(peak_kib(p))
                time.sleep(0.02)
        t0 = time.perf_counter()
        subprocess.run(f"objdump -x '{dll}' | wc -c", shell=True, stdout=subprocess.DEVNULL, check=True)
        peer.append(time.perf_counter() - t0)
        time.sleep(0.02)
    if len(servers) == 2 and open(f"{work}/reply0.json", "rb").read() != open(f"{work}/reply1.json", "rb").read():
        raise SystemExit("the two builds' replies differ")

    def row(name, ts):
        return f"{name:34s} fastest {min(ts) * 1e3:6.1f} ms  median {statistics.median(ts) * 1e3:6.1f} ms"

    print(f"reply {reply} bytes; {rounds} rounds")
    for k, b in enumerate(builds):
        for mode in ("file", "pipe"):
            print(row(f"parse, {b}, reply to a {mode}", times[(k, mode)]))
        peak = statistics.median(peaks[k])
        print(f"{'':34s} peak (median) {peak:.0f} KiB, {peak * 1024 / reply:.2f}x the reply")
    print(row("objdump -x | wc -c", peer))
    print("load after:", open("/proc/loadavg").read().strip())
finally:
    for p in servers:
        p.kill()
PY
