#!/usr/bin/env bash
# Builds the Debian package, checks what it holds and its dependencies, and
# runs the command from the unpacked package.
#   test_package.sh BUILD_DIR
set -euo pipefail
build=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work" >/dev/null
deb=$(ls "$work"/vantle_*.deb)
dpkg-deb -c "$deb" | awk '{print $6}' | sed 's|^\./|/|' | sort >"$work/files"
for want in /usr/bin/vantle /usr/include/vantle.h /usr/lib/pkgconfig/vantle.pc \
    /usr/lib/cmake/vantle/vantleConfig.cmake /usr/share/man/man1/vantle.1.gz /usr/share/man/man3/vantle.3.gz \
    /usr/share/doc/vantle/copyright /usr/share/doc/vantle/LICENSE /usr/share/doc/vantle/changelog.gz; do
  grep -qx "$want" "$work/files" || { echo "missing from the package: $want"; exit 1; }
done
grep -qE '^/usr/lib/libvantle\.so\.[0-9]+\.[0-9]+\.[0-9]+$' "$work/files" || { echo "no versioned library"; exit 1; }
depends=$(dpkg-deb -f "$deb" Depends)
! dpkg-deb -f "$deb" Description | grep -q ';' || { echo "a stray ; in the description"; exit 1; }
for lib in libc6 libstdc++6 libwebp7 libwebpdemux2 libwebpmux3; do
  echo "$depends" | grep -q "$lib" || { echo "Depends lacks $lib: $depends"; exit 1; }
done
dpkg-deb -x "$deb" "$work/root"
version=$(dpkg-deb -f "$deb" Version)
zcat "$work/root/usr/share/doc/vantle/changelog.gz" | head -1 | grep -q "^vantle ($version) " ||
  { echo "the changelog's first entry is not $version"; exit 1; }
# lintian, where it is installed, finds no error; the maintainer's address is
# a placeholder until a packager sets VANTLE_PACKAGE_CONTACT.
if command -v lintian >/dev/null; then
  errors=$(lintian --suppress-tags bogus-mail-host,bogus-mail-host-in-debian-changelog "$deb" 2>/dev/null | grep '^E:' || true)
  [ -z "$errors" ] || { echo "lintian: $errors"; exit 1; }
fi
# The pkg-config file names the prefix it was unpacked under.
libdir=$(PKG_CONFIG_PATH=$work/root/usr/lib/pkgconfig pkg-config --variable=libdir vantle)
[ "$(cd "$libdir" && pwd)" = "$work/root/usr/lib" ] || { echo "pkg-config gives libdir $libdir"; exit 1; }
LD_LIBRARY_PATH=$work/root/usr/lib "$work/root/usr/bin/vantle" --version
echo "$(basename "$deb"): $(wc -l <"$work/files") entries, Depends: $depends"
