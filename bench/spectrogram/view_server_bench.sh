#!/usr/bin/env bash
# "spectrogram-view" through the real server, the reply read whole, beside
# sox drawing the same file (sox FILE -n spectrogram -x 1400 -y 1025, a
# picture per channel, its PNG to a file), on a stereo 44.1 kHz 16-bit WAV
# of SECONDS (default 380: a data chunk of 67,032,000 bytes, just under the
# 64 MiB the decoder takes) holding a sweep over a steady tone and noise.
# For each: best wall and CPU time of RUNS, and peak resident memory: the
# server's VmHWM during the call (reset first) and how far it rose above
# the resident size before the call, against the input's size; sox's from
# GNU time. With a second build directory, that build's server runs too
# (the pictures' pixels are compared in the spectrogram tests, which decode
# the PNG).
#
#   bench/spectrogram/view_server_bench.sh [BUILD_DIR] [OTHER_BUILD_DIR] [SECONDS]
set -euo pipefail
. "$(dirname "$0")/../common/server.sh"

BUILD=${1:-build}
OTHER=${2:-}
SECONDS_OF_SOUND=${3:-380}
RUNS=${RUNS:-5}
command -v sox >/dev/null || { echo "missing sox" >&2; exit 1; }
WORK=$(mktemp -d)
A="$WORK/a"; B="$WORK/b"
mkdir "$A" "$B"
trap 'server_stop "$A"; server_stop "$B"; rm -rf "$WORK"' EXIT
WAV="$WORK/in.wav"
sox -D -r 44100 -n -c 2 -b 16 -t wavpcm "$WAV" synth "$SECONDS_OF_SOUND" sine 200:12000 sine 3000 pinknoise \
  vol 0.3 2>/dev/null
INPUT=$(stat -c %s "$WAV")
cat "$WAV" >/dev/null

view() {  # view DIR BIN NAME
  server_start "$1" "$2"
  server_load "$1" "$WAV"
  local before line sec cpu bytes peak
  before=$(server_rss "$1")
  line=$(server_best "$RUNS" "$1" spectrogram-view '{}' "$1/reply.json")
  read -r sec cpu bytes peak <<<"$line"
  python3 - "$1/reply.json" "$1/view.png" <<'PY'
import base64, json, sys
r = json.load(open(sys.argv[1]))
if "result" not in r:
    sys.exit("error: " + r.get("error", "?"))
open(sys.argv[2], "wb").write(base64.b64decode(r["result"]["pngBase64"]))
PY
  echo "$3: ${sec}s wall, ${cpu}s server CPU, reply $bytes bytes, PNG $(stat -c %s "$1/view.png") bytes," \
    "peak RSS $peak KiB ($(ratio "$((peak * 1024))" "$INPUT")x input), rise over the $before KiB before" \
    "$((peak - before)) KiB ($(ratio "$(((peak - before) * 1024))" "$INPUT")x input)"
  echo "$sec" >"$1/sec"
}

echo "input: $INPUT bytes ($SECONDS_OF_SOUND s stereo 16-bit 44.1 kHz)"
echo "load before: $(cat /proc/loadavg)"
view "$A" "$BUILD/bin/quillmora-vscode-riduro" "spectrogram-view $BUILD"
[ -n "$OTHER" ] && view "$B" "$OTHER/bin/quillmora-vscode-riduro" "spectrogram-view $OTHER"
SOX="sox '$WAV' -n spectrogram -x 1400 -y 1025 -o '$WORK/sox.png'"
read -r sox_sec sox_cpu <<<"$(peer_best "$RUNS" "$SOX")"
sox_peak=$(peer_peak_kb "$SOX")
echo "load after: $(cat /proc/loadavg)"
echo "sox -x 1400 -y 1025: ${sox_sec}s wall, ${sox_cpu}s CPU, PNG $(stat -c %s "$WORK/sox.png") bytes, peak RSS $sox_peak KiB"
echo "ratio to sox: $(ratio "$(cat "$A/sec")" "$sox_sec") wall (target <= 1)"
[ -n "$OTHER" ] && echo "  $OTHER: $(ratio "$(cat "$B/sec")" "$sox_sec") wall"
true
