#!/usr/bin/env bash
# Builds the vistrel-photos .deb (for this machine's architecture: the native
# runtime of the face nets is built for it) from clients/photos and its
# installed node_modules (make photos-client first):
#
#   clients/photos/packaging/build-deb.sh OUT_DIR
#
# It ships the client's own files and, of node_modules, only what
# runtime-files.js lists (no other platforms' builds, no test tools), under
# /usr/lib/vistrel-photos, with vistrel-photos on the PATH, a man page and an
# optional unit that serves the page on 127.0.0.1.
set -euo pipefail

for tool in dpkg-deb dpkg-shlibdeps strip; do
  command -v "$tool" >/dev/null || { echo "build-deb.sh: $tool is missing (apt-get install dpkg-dev binutils)" >&2; exit 1; }
done

client=$(cd "$(dirname "$0")/.." && pwd)
out=$(mkdir -p "$1" && cd "$1" && pwd)
version=$(node -p "require('$client/package.json').version")
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
umask 022

lib=$stage/usr/lib/vistrel-photos
mkdir -p "$lib" "$stage/usr/bin" "$stage/usr/share/man/man1" "$stage/usr/share/doc/vistrel-photos" \
  "$stage/lib/systemd/system" "$stage/etc/default" "$stage/usr/share/lintian/overrides" "$stage/DEBIAN"
cp -r "$client/src" "$client/web" "$client/package.json" "$lib/"
install -m 755 "$client/vistrel-photos" "$lib/vistrel-photos"
files=$(cd "$client" && node packaging/runtime-files.js)
while IFS= read -r file; do
  install -D -m 644 "$client/$file" "$lib/$file"
  # Native code ships without its symbol tables, as Debian's policy asks.
  case "$file" in *.node | *.so.*) strip --strip-unneeded --remove-section=.comment --remove-section=.note "$lib/$file" ;; esac
done <<< "$files"
ln -s ../lib/vistrel-photos/vistrel-photos "$stage/usr/bin/vistrel-photos"

gzip -9n < "$client/packaging/vistrel-photos.1" > "$stage/usr/share/man/man1/vistrel-photos.1.gz"
gzip -9n < "$client/packaging/changelog" > "$stage/usr/share/doc/vistrel-photos/changelog.gz"
install -m 644 "$client/packaging/copyright" "$stage/usr/share/doc/vistrel-photos/copyright"
install -m 644 "$client/packaging/vistrel-photos.service" "$stage/lib/systemd/system/vistrel-photos.service"
install -m 644 "$client/packaging/default" "$stage/etc/default/vistrel-photos"
install -m 644 "$client/packaging/lintian-overrides" "$stage/usr/share/lintian/overrides/vistrel-photos"
find "$stage" -type d -exec chmod 755 {} +

# The system's shared libraries that the native files link, as package
# dependencies (the runtime's own library ships beside its binding).
native_depends() {
  local scratch native
  scratch=$(mktemp -d)
  mkdir "$scratch/debian"
  printf 'Source: vistrel-photos\n\nPackage: vistrel-photos\nArchitecture: any\n' > "$scratch/debian/control"
  mapfile -t native < <(find "$lib" -name '*.node' -o -name '*.so.*')
  (cd "$scratch" && dpkg-shlibdeps -O --ignore-missing-info -l"$(dirname "${native[0]}")" "${native[@]}" 2>/dev/null) |
    sed -n 's/^shlibs:Depends=//p'
  rm -rf "$scratch"
}

cat > "$stage/DEBIAN/control" <<CONTROL
Package: vistrel-photos
Version: $version
Architecture: $(dpkg --print-architecture)
Maintainer: Vistrel developers <vistrel-devel@example.org>
Installed-Size: $(du -sk --exclude=DEBIAN "$stage" | cut -f1)
Depends: nodejs (>= 18), $(native_depends)
Suggests: vistrel
Section: science
Priority: optional
Description: names the people in photos, with a Vistrel service
 vistrel-photos finds the faces in photos (JPEG, PNG, WebP, GIF, TIFF, HEIC,
 AVIF) with a face-recognition
 network that ships with it, and enrols or identifies them in a Vistrel
 service: from the command line, for whole folders (grouped by person and
 named once), or on a page in the browser served on 127.0.0.1.
CONTROL
echo /etc/default/vistrel-photos > "$stage/DEBIAN/conffiles"
(cd "$stage" && find . -path ./DEBIAN -prune -o -type f -printf '%P\0' | sort -z | xargs -0 md5sum) \
  > "$stage/DEBIAN/md5sums"
dpkg-deb --root-owner-group -Zxz --build "$stage" "$out/vistrel-photos_${version}_$(dpkg --print-architecture).deb" >/dev/null
echo "$out/vistrel-photos_${version}_$(dpkg --print-architecture).deb"
