// The TCP data segments a socket has sent, from the kernel's counters (its own file:
// the C library's tcp_info stops short of that field).
#ifndef TOVRIN_TESTS_CLIENT_DATASEGMENTS_H
#define TOVRIN_TESTS_CLIENT_DATASEGMENTS_H

#include <cstdint>

// Segments carrying data that aFd has sent (retransmissions included, bare ACKs not);
// -1 when the kernel does not tell.
int64_t dataSegmentsOut(int aFd);

#endif
