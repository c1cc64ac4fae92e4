#!/usr/bin/env bash
# Unpacks another architecture's libraries and headers into a sysroot inside
# the build directory, for the cross-build. The packages are downloaded with a
# private apt state beside the sysroot (its own package lists, an empty status,
# the host's sources): nothing is installed on the host, dpkg's architecture
# list stays as it is, and no host package is upgraded.
# Usage: packaging/cross-sysroot.sh ARCH DIR PACKAGE...
# The sysroot is DIR/root; it is made again only when the package list changes.
set -euo pipefail
usage="usage: packaging/cross-sysroot.sh ARCH DIR PACKAGE..."
arch=${1:?$usage}
dir=${2:?$usage}
shift 2
packages=("$@")
mkdir -p "$dir"
dir=$(cd "$dir" && pwd)
stamp="$dir/packages"
wanted="$arch ${packages[*]}"
if [[ -f "$stamp" && -d "$dir/root" && "$(cat "$stamp")" == "$wanted" ]]; then
    exit 0
fi
rm -rf "$dir/root" "$dir/debs" "$stamp"
state="$dir/apt"
mkdir -p "$state/lists/partial" "$state/cache/archives/partial" "$dir/debs"
: > "$state/status"
apt_opts=(-q -o "APT::Architecture=$arch" -o "APT::Architectures=$arch"
          -o "Dir::State::Lists=$state/lists" -o "Dir::State::status=$state/status"
          -o "Dir::Cache=$state/cache" -o "Debug::NoLocking=1"
          -o "APT::Sandbox::User=root")
apt-get "${apt_opts[@]}" update
(cd "$dir/debs" && apt-get "${apt_opts[@]}" download "${packages[@]}")
mkdir -p "$dir/root"
for deb in "$dir"/debs/*.deb; do
    dpkg-deb -x "$deb" "$dir/root"
done
printf '%s\n' "$wanted" > "$stamp"
