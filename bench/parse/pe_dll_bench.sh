#!/usr/bin/env bash
# "parse" of the benchmarks' mingw-w64 PE32+ DLL through the real server
# beside `objdump -x` of the same file, in alternating rounds so that both
# see the same machine: each round one call per server (this build's and,
# when OTHER_BUILD is given, that build's) and one run of objdump. The reply
# is read whole three ways, each with servers of its own started afresh:
#   file  a curl per call, reply into a file (curl -o)
#   pipe  a curl per call, reply into a pipe (curl | wc -c)
#   kept  one connection kept open per server, as the editor's extension
#         keeps its own (no client starts per call), reply read into memory
# objdump writes its output into a file and into a pipe. For each: the
# fastest and the median wall time of ROUNDS (default 20), and the server's
# median peak resident memory during a call (VmHWM, reset before each)
# beside the reply's size; with two builds their replies must be byte for
# byte the same. The first round (the server faults its memory in) counts
# like the others. The machine is shared: the load is printed beside.
#
#   [MODES="file pipe kept"] [ROUNDS=20] bench/parse/pe_dll_bench.sh [BUILD_DIR] [OTHER_BUILD_DIR]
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
import http.client, json, os, statistics, subprocess, sys, time
work, rounds, builds = sys.argv[1], int(sys.argv[2]), sys.argv[3:]
dll = f"{work}/big.dll"
load = json.dumps({"method": "QuillmoraLoadFile", "args": [dll, False]})
call = json.dumps({"method": "QuillmoraRunTool", "args": ["parse", {}]})


class Server:
    def __init__(self, build, n):
        out = open(f"{work}/startup{n}", "w+")
        self.proc = subprocess.Popen([f"{build}/bin/quillmora-vscode-riduro", "-listen", "127.0.0.1:0"],
                                     stdout=out, stderr=subprocess.DEVNULL)
        for _ in range(200):
            time.sleep(0.05)
            out.seek(0)
            line = out.read()
            if line:
                break
        s = json.loads(line)
        self.addr, self.token, self.conn = s["addr"], s["token"], None

    def curl(self, body, mode, path):
        cmd = ["curl", "-s", "-H", f"Authorization: Bearer {self.token}", "-H", "Content-Type: application/json",
               "--data-binary", body, f"http://{self.addr}/rpc"]
        if mode == "file":
            subprocess.run(cmd + ["-o", path], check=True)
            return path  # read back after the timing
        c = subprocess.Popen(cmd, stdout=subprocess.PIPE)
        n = subprocess.run(["wc", "-c"], stdin=c.stdout, stdout=subprocess.PIPE, check=True).stdout
        c.stdout.close()
        if c.wait() != 0:
            raise SystemExit("curl failed")
        return int(n)

    def kept(self, body):
        if self.conn is None:
            host, port = self.addr.rsplit(":", 1)
            self.conn = http.client.HTTPConnection(host, int(port))
        self.conn.request("POST", "/rpc", body, {"Authorization": f"Bearer {self.token}",
                                                 "Content-Type": "application/json"})
        r = self.conn.getresponse()
        data = r.read()
        if r.status != 200:
            raise SystemExit(f"status {r.status}")
        return data

    def call(self, body, mode, path):
        return self.kept(body) if mode == "kept" else self.curl(body, mode, path)

    def peak_kib(self):
        return int(next(l for l in open(f"/proc/{self.proc.pid}/status") if l.startswith("VmHWM")).split()[1])

    def stop(self):
        self.proc.kill()
        self.proc.wait()


def row(name, ts):
    return f"{name:44s} fastest {min(ts) * 1e3:6.1f} ms  median {statistics.median(ts) * 1e3:6.1f} ms"


print("load before:", open("/proc/loadavg").read().strip())
peer = {"file": [], "pipe": []}
reply_bytes = 0
for mode in os.environ.get("MODES", "file pipe kept").split():
    servers = [Server(b, n) for n, b in enumerate(builds)]
    try:
        for s in servers:
            s.call(load, mode, f"{work}/load.json")
        times = [[] for _ in servers]
        peaks = [[] for _ in servers]
        replies = [None for _ in servers]
        for r in range(rounds):
            for k, s in enumerate(servers):
                open(f"/proc/{s.proc.pid}/clear_refs", "w").write("5")
                t0 = time.perf_counter()
                got = s.call(call, mode, f"{work}/reply{k}.json")
                times[k].append(time.perf_counter() - t0)
                peaks[k].append(s.peak_kib())
                if isinstance(got, str):
                    got = open(got, "rb").read()
                if not isinstance(got, int):
                    replies[k] = got
                    reply_bytes = len(got)
                time.sleep(0.02)
            if mode != "kept":
                t0 = time.perf_counter()
                sink = f"> '{work}/objdump.txt'" if mode == "file" else "| wc -c"
                subprocess.run(f"objdump -x '{dll}' {sink}", shell=True, stdout=subprocess.DEVNULL, check=True)
                peer[mode].append(time.perf_counter() - t0)
                time.sleep(0.02)
        if len(servers) == 2 and replies[0] is not None and replies[0] != replies[1]:
            raise SystemExit("the two builds' replies differ")
        for k, b in enumerate(builds):
            peak = statistics.median(peaks[k])
            print(row(f"parse ({mode}) {b}", times[k]) +
                  (f"  peak {peak:.0f} KiB, {peak * 1024 / reply_bytes:.2f}x" if reply_bytes else ""))
    finally:
        for s in servers:
            s.stop()
print(f"reply {reply_bytes} bytes; {rounds} rounds")
for mode, name in (("file", "objdump -x > file"), ("pipe", "objdump -x | wc -c")):
    if peer[mode]:
        print(row(name, peer[mode]))
print("load after:", open("/proc/loadavg").read().strip())
PY
