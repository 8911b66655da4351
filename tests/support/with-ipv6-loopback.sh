#!/bin/sh
# Runs the command when loopback has IPv6 (the kernel lists ::1 on an interface); otherwise
# the test is skipped (status 77) with the reason.
#   with-ipv6-loopback.sh COMMAND [ARGS...]
if ! grep -qs '^00000000000000000000000000000001 ' /proc/net/if_inet6; then
    echo "SKIP: no IPv6 on loopback (::1 is not in /proc/net/if_inet6)"
    exit 77
fi
exec "$@"
