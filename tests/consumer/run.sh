#!/usr/bin/env bash
# Installs the built library into a scratch prefix and builds and runs two
# programs against it from outside the build tree: C through pkg-config, C++
# through the CMake package.
set -euo pipefail
build=$1
src=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix

cmake --install "$build" --prefix "$prefix" >/dev/null
libdir=$(dirname "$(find "$prefix" -name vantle.pc)")/..
libdir=$(cd "$libdir" && pwd)

nm -D --defined-only "$libdir/libvantle.so" | awk '{print $3}' | sort > "$work/exports"
sed -n 's/^ *\(vantle_[a-z_]*\);$/\1/p' "$src/../../src/vantle.map" | sort | diff - "$work/exports"
readlink "$libdir/libvantle.so" | grep -qx 'libvantle\.so\.[0-9]*'

export PKG_CONFIG_PATH=$libdir/pkgconfig
# shellcheck disable=SC2046
cc -std=c99 -Wall -Wextra -Werror -pedantic "$src/consumer.c" -o "$work/consumer_c" $(pkg-config --cflags --libs vantle)
LD_LIBRARY_PATH=$libdir "$work/consumer_c" "$work/from-c.png"

# The README's example of the image functions, as it stands there.
awk '/^\/\* poster.c \*\//,/^```$/' "$src/../../README.md" | sed '$d' > "$work/poster.c"
cc -std=c99 -Wall -Wextra -Werror -pedantic "$work/poster.c" -o "$work/poster" $(pkg-config --cflags --libs vantle)
(cd "$work" && LD_LIBRARY_PATH=$libdir ./poster >/dev/null && test -s poster.jpg)
awk '/^\/\* caption_bar.c \*\//,/^```$/' "$src/../../README.md" | sed '$d' > "$work/caption_bar.c"
cc -std=c99 -Wall -Wextra -Werror -pedantic "$work/caption_bar.c" -o "$work/caption_bar" $(pkg-config --cflags --libs vantle)
(cd "$work" && LD_LIBRARY_PATH=$libdir ./caption_bar >/dev/null && test -s caption_bar.png)

# One version everywhere: the library, the pkg-config file, the CMake package and the README.
version=$(pkg-config --modversion vantle)
grep -q "VERSION \"$version\"" "$prefix/include/vantle.h"
grep -q "PACKAGE_VERSION \"$version\"" "$(find "$prefix" -name vantleConfigVersion.cmake)"
grep -q "This is vantle version $version " "$src/../../README.md"

cmake -S "$src" -B "$work/cpp" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/cpp" >/dev/null
LD_LIBRARY_PATH=$libdir "$work/cpp/consumer_cpp" "$work/from-cpp.bmp"
echo "consumers built against $prefix and ran"
