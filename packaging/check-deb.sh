#!/bin/sh
# Checks the Debian package built in DIR: its contents and control fields,
# lintian, and that dpkg -i of it gives a working `updater -h` and
# `man updater`. The install runs inside a one-shot simulated device, whose
# writes stay in the device, so the host's own system is never touched.
# Usage: packaging/check-deb.sh DIR
set -eu
dir=$(cd "$1" && pwd)
top=$(cd "$(dirname "$0")/.." && pwd)
deb=$(ls "$dir"/orx-updater_*.deb)
fail() {
    echo "check-deb: $*" >&2
    exit 1
}

dpkg-deb --info "$deb"
contents=$(dpkg-deb --contents "$deb")
echo "$contents"
for path in ./usr/sbin/updater ./usr/share/man/man8/updater.8.gz \
    ./usr/share/doc/orx-updater/copyright ./usr/share/doc/orx-updater/changelog.gz; do
    echo "$contents" | grep -q " $path\$" || fail "$path missing from the package"
done

# Every library the program names, linked or opened by name at run time, is
# a declared dependency. A static program names no loader and no library: the
# C library's own names inside it are never opened, nor is ICU.
depends=$(dpkg-deb --field "$deb" Depends)
multiarch=$(dpkg-architecture -A "$(dpkg-deb --field "$deb" Architecture)" -qDEB_HOST_MULTIARCH 2>/dev/null)
unpacked=$(mktemp -d)
trap 'rm -rf "$unpacked"' EXIT
dpkg-deb -x "$deb" "$unpacked"
program="$unpacked/usr/sbin/updater"
if ! readelf -l "$program" | grep -q INTERP; then
    ! readelf -d "$program" | grep -q NEEDED || fail "a static program that needs libraries"
    [ -z "$depends" ] || fail "a static program with dependencies: $depends"
    echo "static program: it loads no shared library"
else
    for soname in $(strings -a "$program" | grep -E '^lib[a-z0-9_+.-]+\.so\.[0-9]+$' | sort -u); do
        package=$(dpkg -S "/lib/$multiarch/$soname" "/usr/lib/$multiarch/$soname" 2>/dev/null |
            head -n 1 | cut -d: -f1)
        [ -n "$package" ] || fail "no package holds $soname"
        echo "$depends" | tr ',' '\n' | sed 's/^ *//; s/[ :(].*//' | grep -qxF "$package" ||
            fail "$soname ($package) not in Depends: $depends"
    done
fi
echo "Depends: $depends"

# Errors fail the check; warnings and notes are shown.
lintian --fail-on error --display-level '>=info' "$deb"

ORX_BUILD_DIR=$dir "$top/sim/orx-sim" run -- /bin/sh -c '
    set -e
    dpkg -i "$1" >/dev/null
    help=$(/usr/sbin/updater -h)
    echo "$help"
    [ "$(echo "$help" | wc -l)" -eq 10 ]
    MANPAGER=cat man updater | grep -q "EXIT STATUS"
    version=$(/usr/sbin/updater --version)
    echo "$version"
    [ "$version" = "updater $(dpkg-query -W -f="\${Version}" orx-updater) ${version#* * }" ]
    echo "dpkg -i: updater -h, updater --version and man updater work"' check "$deb"
