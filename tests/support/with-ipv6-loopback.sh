#!/bin/sh
# Runs the command when loopback has IPv6 (a socket can be bound to ::1); otherwise the
# test is skipped (status 77) with the reason.
#   with-ipv6-loopback.sh COMMAND [ARGS...]
if ! why=$(python3 -c '
import socket, sys
try:
    s = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
    s.bind(("::1", 0))
except OSError as e:
    sys.exit(str(e))
' 2>&1); then
    echo "SKIP: no IPv6 on loopback (::1 cannot be bound: $why)"
    exit 77
fi
exec "$@"
