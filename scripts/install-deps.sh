#!/usr/bin/env bash
# Installs the Debian packages the project needs that are missing: the build dependencies
# named in debian/control (Build-Depends) and the tools of scripts/debian-packages.txt
# (tests, benchmarks, CI, the Qt 5 build). Does nothing (and never calls apt) when all of
# them are installed already.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
control="$here/../debian/control"
list="$here/debian-packages.txt"

packages=()
declare -A listed=()
add() {
    [[ -n $1 && -z ${listed[$1]:-} ]] || return 0
    listed[$1]=1
    packages+=("$1")
}

# Build-Depends of the source paragraph: comma-separated, continued on indented lines.
# Each entry gives its first alternative without version, architecture and profile
# restrictions; debhelper-compat is provided by debhelper.
build_depends=$(awk '
    /^$/ { exit }
    /^[^ \t#]/ { field = ($0 ~ /^Build-Depends:/) }
    field { sub(/^Build-Depends:/, ""); printf "%s ", $0 }' "$control")
IFS=, read -r -a entries <<<"$build_depends"
for entry in "${entries[@]}"; do
    entry=${entry%%|*}
    entry=${entry%%[(\[<]*}
    entry=${entry//[[:space:]]/}
    [[ $entry == debhelper-compat ]] && entry=debhelper
    add "$entry"
done

while IFS= read -r line || [[ -n $line ]]; do
    line=${line%%#*}
    line=${line//[[:space:]]/}
    add "$line"
done <"$list"

# "ii" = wanted and installed; anything else (unknown, removed, half-configured) is missing.
declare -A installed=()
while read -r name status; do
    [[ $status == ii* ]] && installed[$name]=1
done < <(dpkg-query -W -f='${Package} ${db:Status-Abbrev}\n' "${packages[@]}" 2>/dev/null || true)

missing=()
for package in "${packages[@]}"; do
    [[ -n ${installed[$package]:-} ]] || missing+=("$package")
done

if ((${#missing[@]} == 0)); then
    echo "install-deps: all ${#packages[@]} packages are installed"
    exit 0
fi

echo "install-deps: installing ${#missing[@]} missing package(s): ${missing[*]}"

if ((EUID == 0)); then
    as_root=()
elif command -v sudo >/dev/null 2>&1; then
    as_root=(sudo)
else
    echo "install-deps: not root and sudo is not available; as root, run: apt-get install ${missing[*]}" >&2
    exit 1
fi

export DEBIAN_FRONTEND=noninteractive
"${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update </dev/null
"${as_root[@]}" env DEBIAN_FRONTEND=noninteractive \
    apt-get install -y --no-install-recommends "${missing[@]}" </dev/null
