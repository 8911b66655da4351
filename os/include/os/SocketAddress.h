// Addresses as the robot-side programs take them from their command lines and show them.
#ifndef TOVRIN_OS_SOCKETADDRESS_H
#define TOVRIN_OS_SOCKETADDRESS_H

#include <sys/socket.h>

#include <cstdint>
#include <string>

namespace os {

// "ADDR:PORT", an IPv6 address in brackets: "127.0.0.1:6665", "[::1]:6665".
std::string withPort(const std::string& aAddress, uint16_t aPort);

// A socket address as withPort() writes it, its address in numbers; "?" when it has none.
std::string nameOf(const sockaddr_storage& aAddr, socklen_t aLen);

// aName without the brackets of an IPv6 address written "[::1]".
std::string unbracketed(const std::string& aName);

// The socket address of aName with aPort: an IPv4 or IPv6 address (also in brackets), or
// a name, whose first IPv4 address is taken when it has one and its first IPv6 address
// otherwise. Returns the address's size; throws std::runtime_error "aWhat: why" when
// there is none.
socklen_t socketAddressOf(const std::string& aName, uint16_t aPort, sockaddr_storage& aOut,
                          const std::string& aWhat);

// False when aAddress is not an address of this machine (yet): a socket cannot be bound
// to it without IP_FREEBIND. The wildcard and loopback addresses always are.
bool isLocalAddress(const sockaddr_storage& aAddress, socklen_t aSize);

} // namespace os

#endif
