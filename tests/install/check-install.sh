#!/usr/bin/env bash
# Installs the build into a staging directory with prefix /usr and checks what lands there.
# Usage: check-install.sh BUILD_DIR STAGE_DIR
set -uo pipefail

build=$1
stage=$2
failures=0

fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}

rm -rf "$stage"
mkdir -p "$stage"
if ! DESTDIR="$stage" cmake --install "$build" --prefix /usr >"$stage.log" 2>&1; then
    cat "$stage.log" >&2
    echo "FAIL: cmake --install failed" >&2
    exit 1
fi
usr="$stage/usr"

for program in tovrin tovrin-sim; do
    [[ -f $usr/bin/$program && -x $usr/bin/$program ]] || fail "bin/$program is missing or not executable"
done
for file in share/applications/org.tovrin.Tovrin.desktop share/metainfo/org.tovrin.Tovrin.metainfo.xml \
    share/icons/hicolor/scalable/apps/tovrin.svg share/man/man1/tovrin.1 share/man/man1/tovrin-sim.1; do
    [[ -s $usr/$file ]] || fail "$file is missing or empty"
done

# The simulator's worlds: each one a world the installed program starts with.
for world in default corridor cluttered; do
    file="$usr/share/tovrin-sim/worlds/$world.world"
    [[ -s $file ]] || {
        fail "share/tovrin-sim/worlds/$world.world is missing or empty"
        continue
    }
    [[ -x $usr/bin/tovrin-sim ]] || continue
    out="$stage.world-$world"
    "$usr/bin/tovrin-sim" --port 0 --world "$file" >"$out" 2>&1 &
    pid=$!
    for _ in $(seq 100); do
        grep -q '^listening on ' "$out" 2>/dev/null && break
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.05
    done
    grep -q '^listening on ' "$out" || fail "tovrin-sim does not start with $world.world: $(cat "$out")"
    kill "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
done

# Nothing may land outside the prefix.
outside=$(find "$stage" -mindepth 1 -maxdepth 1 ! -name usr)
[[ -z $outside ]] || fail "installed outside /usr: $outside"

# The simulator's help works from the installed tree.
if [[ -x $usr/bin/tovrin-sim ]]; then
    help=$("$usr/bin/tovrin-sim" --help 2>&1)
    status=$?
    ((status == 0)) || fail "tovrin-sim --help exited with $status"
    [[ $help == *"--port N"* ]] || fail "tovrin-sim --help does not list --port: $help"
fi

# The console needs no display to reject a bad option: status 255 and the usage text.
if [[ -x $usr/bin/tovrin ]]; then
    usage=$(env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM "$usr/bin/tovrin" -x 2>&1 >/dev/null)
    status=$?
    ((status == 255)) || fail "tovrin -x exited with $status, expected 255"
    [[ $usage == *"USAGE:  $usr/bin/tovrin [options]"* ]] || fail "tovrin -x printed no usage text: $usage"
fi

# The desktop entry names the installed program and icon.
desktop="$usr/share/applications/org.tovrin.Tovrin.desktop"
if [[ -f $desktop ]]; then
    for line in "Type=Application" "Name=Tovrin" "Exec=tovrin" "Icon=tovrin" "Terminal=true"; do
        grep -qx "$line" "$desktop" || fail "org.tovrin.Tovrin.desktop lacks the line $line"
    done
    if command -v desktop-file-validate >/dev/null 2>&1; then
        desktop-file-validate "$desktop" || fail "desktop-file-validate rejects org.tovrin.Tovrin.desktop"
    fi
fi

# The metainfo names the desktop entry it describes and passes AppStream's own check.
metainfo="$usr/share/metainfo/org.tovrin.Tovrin.metainfo.xml"
if [[ -f $metainfo ]]; then
    grep -q '<launchable type="desktop-id">org.tovrin.Tovrin.desktop</launchable>' "$metainfo" ||
        fail "the metainfo does not name org.tovrin.Tovrin.desktop"
    if command -v appstreamcli >/dev/null 2>&1; then
        appstreamcli validate --no-net --strict --explain "$metainfo" >"$stage.appstream" 2>&1 ||
            fail "appstreamcli validate rejects the metainfo: $(cat "$stage.appstream")"
    fi
fi

# One square PNG for each hicolor size, as its directory says.
for size in 16 22 24 32 48 64 128 256; do
    icon="$usr/share/icons/hicolor/${size}x$size/apps/tovrin.png"
    [[ -f $icon ]] || {
        fail "share/icons/hicolor/${size}x$size/apps/tovrin.png is missing"
        continue
    }
    found=$(python3 - "$icon" <<'PY'
import struct, sys
data = open(sys.argv[1], "rb").read(33)
if len(data) < 33 or data[:8] != b"\x89PNG\r\n\x1a\n" or data[12:16] != b"IHDR":
    print("not a PNG")
else:
    w, h = struct.unpack(">II", data[16:24])
    print(f"{w}x{h}")
PY
)
    [[ $found == "${size}x$size" ]] || fail "the ${size}x$size tovrin.png is $found"
done
grep -q '<svg' "$usr/share/icons/hicolor/scalable/apps/tovrin.svg" 2>/dev/null ||
    fail "the scalable tovrin.svg is not an SVG"

# The manual pages are roff with a title and a NAME section.
for page in tovrin tovrin-sim; do
    file="$usr/share/man/man1/$page.1"
    [[ -f $file ]] || continue
    grep -q '^\.TH ' "$file" && grep -q '^\.SH NAME' "$file" || fail "$page.1 has no .TH title or NAME section"
done

if ((failures > 0)); then
    echo "$failures check(s) failed; installed tree:" >&2
    (cd "$stage" && find . | sort) >&2
    exit 1
fi
echo "installed tree in $stage is complete"
