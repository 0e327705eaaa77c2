#!/usr/bin/env bash
# Runs one PNG write, as stb's bytes and in the compact form, under every
# address-space limit from the least the program starts with up to one the
# write fits in: each run must succeed or fail with the library's text, never
# die of a signal.
#   memory_limits.sh CLI WORKDIR
set -euo pipefail
cli=$1 work=$2
mkdir -p "$work"
low=1000
until (ulimit -v "$low"; "$cli" --help >/dev/null 2>&1); do low=$((low + 250)); done
written=0 refused=0
for form in "" --compact; do
  for ((kb = low; kb <= low + 12000; kb += 100)); do
    set +e
    (ulimit -v "$kb"; exec "$cli" create "$work/limit.png" "Limits" --width 400 --height 200 --size 40 $form) >/dev/null 2>"$work/err"
    status=$?
    set -e
    case $status in
      0) written=$((written + 1)) ;;
      1) grep -q '^vantle: ' "$work/err" || { echo "$kb KB $form: failed without a text"; exit 1; }
         refused=$((refused + 1)) ;;
      *) echo "$kb KB $form: exit status $status: $(cat "$work/err")"; exit 1 ;;
    esac
  done
done
echo "from $low KB: $refused limits refused with a text, $written written"
[ "$refused" -gt 0 ] && [ "$written" -gt 0 ]
