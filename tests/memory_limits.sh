#!/usr/bin/env bash
# Runs one PNG write, as stb's bytes and in the compact form, WebP writes
# lossy and lossless and a WebP read under every address-space limit from the
# least the program starts with up to one the work fits in: each run must
# succeed or fail with the library's text, never die of a signal.
#   memory_limits.sh CLI WORKDIR
set -euo pipefail
cli=$1 work=$2
mkdir -p "$work"
cd "$work"
low=1000
until (ulimit -v "$low"; "$cli" --help >/dev/null 2>&1); do low=$((low + 250)); done
"$cli" create source.webp Limits --width 400 --height 200 --size 40 --lossless
jobs=(
  "create limit.png Limits --width 400 --height 200 --size 40"
  "create limit.png Limits --width 400 --height 200 --size 40 --compact"
  "create limit.webp Limits --width 400 --height 200 --size 40"
  "create limit.webp Limits --width 400 --height 200 --size 40 --lossless"
  "draw source.webp read.bmp --text read"
)
for job in "${jobs[@]}"; do
  written=0 refused=0
  for ((kb = low; kb <= low + 12000; kb += 100)); do
    set +e
    # shellcheck disable=SC2086 # the job's words, split as written
    (ulimit -v "$kb"; exec "$cli" $job) >/dev/null 2>err
    status=$?
    set -e
    case $status in
      0) written=$((written + 1)) ;;
      1) grep -q '^vantle: ' err || { echo "$job, $kb KB: failed without a text"; exit 1; }
         refused=$((refused + 1)) ;;
      *) echo "$job, $kb KB: exit status $status: $(cat err)"; exit 1 ;;
    esac
  done
  echo "$job: from $low KB, $refused limits refused with a text, $written written"
  [ "$refused" -gt 0 ] && [ "$written" -gt 0 ]
done
