#!/usr/bin/env bash
# MCAP export checked by the MCAP project's own reader: installs @mcap/core and
# @mcap/support (its zstd and lz4 decompressors) with npm into WORKDIR, makes a
# recording with the simulated camera, exports it with each compression and a
# live simulated camera once, and reads every file back with mcap_check.mjs.
# Exit 77 (skipped) when node or the packages cannot be had.
#   mcap_check.sh VELMARIX WORKDIR
set -euo pipefail
program=$1
work=$2
here=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$work"
cd "$work"
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  echo "skipped: node and npm are needed for the MCAP reader check (scripts/setup installs them)"
  exit 77
fi
if [ ! -d node_modules/@mcap/core ] || [ ! -d node_modules/@mcap/support ]; then
  if ! timeout 300 npm install --no-audit --no-fund --silent --no-save @mcap/core@2 @mcap/support@1 >npm.log 2>&1; then
    echo "skipped: npm could not install @mcap/core and @mcap/support:"
    tail -5 npm.log
    exit 77
  fi
fi
cp "$here/mcap_check.mjs" .
rm -f rec.moxstream ./*.mcap frame.csv
timeout 60 "$program" record rec.moxstream --sim --frames 12 --frame-mode 6 >record.log 2>&1 || { cat record.log; exit 1; }
frames=$(sed -n 's/^recorded \([0-9]*\) frames.*/\1/p' record.log)
[ -n "$frames" ] || { echo "no frame count from velmarix record"; cat record.log; exit 1; }
timeout 60 "$program" export --recording rec.moxstream --frame 4 --csv --out frame >/dev/null 2>&1
start=$(stat -c %.9Y rec.moxstream | tr -d .)
failed=0
# The recording carries the camera's lens data: camera infos and points come
# with the images, as from the live camera.
recorded_topics=depth/image_raw,amplitude/image_raw,color/image_raw,depth/camera_info,color/camera_info,points
for compression in none zstd lz4; do
  for depth in mm m; do
    flag=$([ $depth = mm ] && echo --depth-mm || true)
    out=rec-$compression-$depth.mcap
    timeout 120 "$program" export --recording rec.moxstream --mcap "$out" --compression $compression $flag >export.log 2>&1 \
      || { cat export.log; failed=1; continue; }
    timeout 120 node mcap_check.mjs "$out" --frames "$frames" --start-ns "$start" \
      --topics "$recorded_topics" --csv frame.csv --index 4 --depth $depth || failed=1
  done
done
# A live source with lens data: camera infos, points and the camera's JPEG images too; another namespace.
timeout 120 "$program" export --sim --frame-mode 6 --frames 8 --ns /robot/tof --mcap live.mcap >export.log 2>&1 \
  || { cat export.log; exit 1; }
timeout 120 node mcap_check.mjs live.mcap --frames 8 --ns /robot/tof \
  --topics depth/image_raw,amplitude/image_raw,depth/camera_info,points \
  --partial color/image_raw,color/image_raw/compressed,color/camera_info \
  || failed=1
# The Python wrapper: the same file, and the program's message when the source is wrong.
VELMARIX_PROGRAM=$program PYTHONPATH=$here/../../../python VELMARIX_LIBRARY=${VELMARIX_LIBRARY:-} timeout 120 python3 - <<'PY' || failed=1
import velmarix
velmarix.export_mcap("py.mcap", "rec.moxstream", compression="lz4", depth_mm=True)
try:
    velmarix.export_mcap("bad.mcap", "no-such.moxstream")
    raise SystemExit("a missing recording was not reported")
except velmarix.McapExportError as e:
    assert "no-such.moxstream" in str(e), e
PY
timeout 120 node mcap_check.mjs py.mcap --frames "$frames" --topics "$recorded_topics" \
  --csv frame.csv --index 4 --depth mm || failed=1
# A file that exists is kept without --force.
if "$program" export --recording rec.moxstream --mcap live.mcap >/dev/null 2>&1; then
  echo "an existing file was replaced without --force"; failed=1
fi
[ $failed = 0 ] && echo "1 passed, 0 failed" || echo "0 passed, 1 failed"
exit $failed
