#!/usr/bin/env bash
# The manual pages render without a single warning.
set -euo pipefail
for page in "$1"/vantle.1 "$1"/vantle.3; do
  out=$(groff -man -ww -z "$page" 2>&1)
  if [ -n "$out" ]; then
    echo "$page: $out"
    exit 1
  fi
done
echo "manual pages render cleanly"
