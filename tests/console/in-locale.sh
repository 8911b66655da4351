#!/bin/bash
# Runs a command once under each of the given locales (LC_ALL=NAME, e.g. de_DE.UTF-8),
# with TOVRIN_TEST_LOCALE naming it. A locale the machine has not generated is made
# with localedef into a private folder (LOCPATH), from the locales package's sources;
# without those the run is skipped with the reason (status 77).
#   in-locale.sh NAME... -- COMMAND [ARGS...]
set -u

locales=()
while [ $# -gt 0 ] && [ "$1" != "--" ]; do
    locales+=("$1")
    shift
done
shift || true
if [ ${#locales[@]} -eq 0 ] || [ $# -eq 0 ]; then
    echo "usage: in-locale.sh NAME... -- COMMAND [ARGS...]" >&2
    exit 2
fi

locale_dir=$(mktemp -d "${TMPDIR:-/tmp}/tovrin-locale.XXXXXX")
trap 'rm -rf "$locale_dir"' EXIT

# "de_DE.UTF-8" is known to the C library as de_DE.utf8.
installed() {
    local want
    want=$(printf '%s' "$1" | sed 's/\.UTF-8$/.utf8/')
    locale -a 2>/dev/null | grep -qx "$want"
}

private=0
for name in "${locales[@]}"; do
    installed "$name" && continue
    base=${name%%.*}
    charset=${name#*.}
    if ! command -v localedef >/dev/null ||
        ! localedef -i "$base" -f "$charset" "$locale_dir/$name" 2>"$locale_dir/localedef.err"; then
        echo "SKIP: locale $name is not installed and localedef cannot make it:" \
            "$(tail -n 1 "$locale_dir/localedef.err" 2>/dev/null)"
        exit 77
    fi
    private=1
done

status=0
for name in "${locales[@]}"; do
    echo "== under LC_ALL=$name"
    env_args=(LC_ALL="$name" LANG="$name" TOVRIN_TEST_LOCALE="$name")
    # A private folder replaces the system's locales; C.UTF-8 stays built in.
    if [ "$private" = 1 ] && ! installed "$name"; then
        env_args+=(LOCPATH="$locale_dir")
    fi
    env "${env_args[@]}" "$@" || status=1
done
exit $status
