#!/usr/bin/env bash
# Runs the CTests of the wire codec, the Player client layer, the simulator and the guard
# under Valgrind memcheck and fails on any invalid access, use of uninitialised memory or
# definite leak. The build directory must already be built (any build type; Debug or
# RelWithDebInfo give readable stacks).
#   scripts/memcheck.sh <build-dir>
# MEMCHECK_TESTS overrides the CTest name pattern, e.g. MEMCHECK_TESTS='^client\.'.
set -euo pipefail

if (($# != 1)); then
    echo "usage: $0 <build-dir>" >&2
    exit 2
fi
build=$(cd "$1" && pwd)
pattern=${MEMCHECK_TESTS:-'^(protocol|client|simulator|guard)\.'}

valgrind=$(command -v valgrind || true)
if [[ -z $valgrind ]]; then
    echo "memcheck: valgrind is not installed (apt-get install valgrind)" >&2
    exit 2
fi
if [[ ! -f $build/CTestTestfile.cmake ]]; then
    echo "memcheck: $build is not a configured build directory" >&2
    exit 2
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# GoogleTest prints a test parameter that has no printer as its raw bytes, padding
# included; those bytes were never written, which memcheck rightly reports, but they
# belong to the test's own parameter structs and say nothing about the code under test.
cat >"$work/gtest.supp" <<'EOF'
{
   gtest-raw-parameter-bytes-value
   Memcheck:Value8
   ...
   fun:*PrintBytesInObjectTo*
}
{
   gtest-raw-parameter-bytes-cond
   Memcheck:Cond
   ...
   fun:*PrintBytesInObjectTo*
}
EOF
# QProcess reaps its child through forkfd, which calls waitid() with a null infop (allowed
# by the kernel: only the status is wanted); memcheck's wrapper reports the null pointer.
cat >"$work/qt.supp" <<'EOF'
{
   qt-forkfd-waitid-null-infop
   Memcheck:Param
   waitid(infop)
   fun:syscall
   obj:*/libQt*Core.so*
}
EOF

options="--error-exitcode=1 --leak-check=full --errors-for-leak-kinds=definite"
options+=" --show-leak-kinds=definite --track-origins=yes --num-callers=40"
options+=" --suppressions=$work/gtest.supp --suppressions=$work/qt.supp"

logs="$build/Testing/Temporary"
rm -f "$logs"/MemoryChecker.*.log

# Without include(CTest) there is no DartConfiguration.tcl; CTest says so and goes on with
# the command and options given here.
status=0
# Tests labelled heavy (floods of hundreds of megabytes) are left to the sanitizer build.
ctest --test-dir "$build" -T memcheck -R "$pattern" -LE heavy -j"$(nproc)" --timeout 1200 \
    --overwrite MemoryCheckCommand="$valgrind" \
    --overwrite MemoryCheckCommandOptions="$options" || status=$?

shopt -s nullglob
found=("$logs"/MemoryChecker.*.log)
if ((${#found[@]} == 0)); then
    echo "memcheck: no test matched $pattern in $build" >&2
    exit 1
fi

# Belt and braces: a test harness that swallowed valgrind's exit status still leaves
# its error summary behind.
dirty=0
for log in "${found[@]}"; do
    if grep -qE 'ERROR SUMMARY: [1-9]|definitely lost: [1-9]' "$log"; then
        dirty=1
        echo "==== $log" >&2
        cat "$log" >&2
    fi
done

if ((status != 0 || dirty != 0)); then
    echo "memcheck: FAILED (ctest status $status; logs in $logs)" >&2
    exit 1
fi
echo "memcheck: ${#found[@]} tests clean"
