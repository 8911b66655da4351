/*
 * Reads one counter from the kernel's tcp_info for a socket, checking first that the kernel filled
 * the structure that far.
 */
#include "DataSegments.h"

#include <cstddef>

#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>

int64_t dataSegmentsOut(int aFd)
{
    tcp_info info{};
    socklen_t size = sizeof info;
    if (::getsockopt(aFd, IPPROTO_TCP, TCP_INFO, &info, &size) != 0 ||
        size < offsetof(tcp_info, tcpi_data_segs_out) + sizeof info.tcpi_data_segs_out)
        return -1;
    return info.tcpi_data_segs_out;
}
