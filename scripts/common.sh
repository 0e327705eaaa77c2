# Sourced by the scripts: the repository root and the font to embed.
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
if [ -z "${VANTLE_FONT:-}" ] && [ -f "$root/../shared/fonts/Caladea-Regular.ttf" ]; then
  VANTLE_FONT="$root/../shared/fonts/Caladea-Regular.ttf"
fi
jobs=$(nproc 2>/dev/null || echo 2)

configure() { # build-directory [cmake options...]
  local dir=$1; shift
  cmake -S "$root" -B "$dir" -DVANTLE_FONT="${VANTLE_FONT:-}" "$@"
}
