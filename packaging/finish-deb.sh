#!/bin/sh
# Finishes the package CPack made: adds the Built-Using field (the exact
# source versions of the libraries linked into the program) and rebuilds it
# with every time stamp set to SOURCE_DATE_EPOCH and root as owner, so the
# same sources always give the same .deb.
# Usage: packaging/finish-deb.sh DEB BUILT_USING_FILE
set -eu
deb=$1
built_using=$(cat "$2")
: "${SOURCE_DATE_EPOCH:?SOURCE_DATE_EPOCH must be set}"
export SOURCE_DATE_EPOCH
work=$(mktemp -d "${TMPDIR:-/tmp}/finish-deb.XXXXXX")
trap 'rm -rf "$work"' EXIT
dpkg-deb -R "$deb" "$work/root"
control="$work/root/DEBIAN/control"
# CPack ends the control file with an empty line, which would start a second
# paragraph after it.
sed -i '/^[[:space:]]*$/d' "$control"
if [ -n "$built_using" ]; then
    printf 'Built-Using: %s\n' "$built_using" >> "$control"
fi
find "$work/root" -exec touch -h -d "@$SOURCE_DATE_EPOCH" {} +
dpkg-deb --root-owner-group -Zxz --build "$work/root" "$work/out.deb" > /dev/null
mv "$work/out.deb" "$deb"
