#!/usr/bin/env bash
# Installs the Debian packages the project needs that are missing. Usage:
#   install-deps.sh build   building the two programs and running them on a desktop: the
#                           build dependencies named in debian/control (Build-Depends,
#                           debhelper aside) and the [build] part of
#                           scripts/debian-packages.txt (the quick start's start.sh)
#   install-deps.sh [test]  all of them: also debhelper and the [test] part (tests,
#                           benchmarks, CI, the Qt 5 build, the package build); the default
# Does nothing (and never calls apt) when all of them are installed already.
set -euo pipefail

mode=${1:-test}
if [[ $mode != build && $mode != test ]] || (($# > 1)); then
    echo "usage: $0 [build|test]" >&2
    exit 2
fi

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
    if [[ $entry == debhelper-compat ]]; then
        [[ $mode == test ]] || continue # only the package build runs debhelper
        entry=debhelper
    fi
    add "$entry"
done

# The list's lines before any [part] line count as [test].
part=test
while IFS= read -r line || [[ -n $line ]]; do
    line=${line%%#*}
    line=${line//[[:space:]]/}
    if [[ $line =~ ^\[([a-z]+)\]$ ]]; then
        part=${BASH_REMATCH[1]}
        continue
    fi
    if [[ $mode == test || $part == build ]]; then
        add "$line"
    fi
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
    echo "install-deps: all ${#packages[@]} packages ($mode) are installed"
    exit 0
fi

echo "install-deps: installing ${#missing[@]} missing package(s) ($mode): ${missing[*]}"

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
