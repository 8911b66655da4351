/*
 * Turns names, literals and ports into socket addresses, and addresses back into text.
 * socketAddressOf takes a numeric literal first and asks the resolver only when the name is
 * neither an IPv4 nor an IPv6 literal; nameOf goes the other way and formats through withPort.
 * isLocalAddress asks the kernel, by a trial bind, whether an address belongs to this host. The
 * functions share no state.
 */
#include "os/SocketAddress.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace os {

std::string withPort(const std::string& aAddress, uint16_t aPort)
{
    const bool v6 = aAddress.find(':') != std::string::npos;
    return (v6 ? "[" + aAddress + "]" : aAddress) + ":" + std::to_string(aPort);
}

std::string nameOf(const sockaddr_storage& aAddr, socklen_t aLen)
{
    char host[NI_MAXHOST] = "";
    char service[NI_MAXSERV] = "";
    if (::getnameinfo(reinterpret_cast<const sockaddr*>(&aAddr), aLen, host, sizeof host, service,
                      sizeof service, NI_NUMERICHOST | NI_NUMERICSERV) != 0)
        return "?";
    return withPort(host, uint16_t(std::strtoul(service, nullptr, 10)));
}

std::string unbracketed(const std::string& aName)
{
    // The size test leaves "[]" as it is instead of turning it into an empty name.
    if (aName.size() > 2 && aName.front() == '[' && aName.back() == ']')
        return aName.substr(1, aName.size() - 2);
    return aName;
}

socklen_t socketAddressOf(const std::string& aName, uint16_t aPort, sockaddr_storage& aOut,
                          const std::string& aWhat)
{
    const std::string name = unbracketed(aName);
    aOut = sockaddr_storage{};
    auto* v4 = reinterpret_cast<sockaddr_in*>(&aOut);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&aOut);
    if (inet_pton(AF_INET, name.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(aPort);
        return sizeof *v4;
    }
    if (inet_pton(AF_INET6, name.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(aPort);
        return sizeof *v6;
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    const int rc = getaddrinfo(name.c_str(), nullptr, &hints, &res);
    if (rc != 0 || !res)
        throw std::runtime_error(aWhat + ": " + gai_strerror(rc));
    const addrinfo* chosen = nullptr;
    // The first IPv4 entry wins and ends the search; the first IPv6 one is kept only in case no
    // IPv4 entry follows.
    for (const addrinfo* a = res; a; a = a->ai_next) {
        if (a->ai_family == AF_INET && a->ai_addrlen >= sizeof *v4) {
            chosen = a;
            break;
        }
        if (!chosen && a->ai_family == AF_INET6 && a->ai_addrlen >= sizeof *v6)
            chosen = a;
    }
    socklen_t size = 0;
    if (chosen) {
        size = chosen->ai_family == AF_INET ? socklen_t(sizeof *v4) : socklen_t(sizeof *v6);
        std::memcpy(&aOut, chosen->ai_addr, size);
        if (chosen->ai_family == AF_INET)
            v4->sin_port = htons(aPort);
        else
            v6->sin6_port = htons(aPort);
    }
    // The address has been copied out by now, and freeing before the throw keeps the failure path
    // from leaking the list.
    freeaddrinfo(res);
    if (!chosen)
        throw std::runtime_error(aWhat + ": no IPv4 or IPv6 address");
    return size;
}

bool isLocalAddress(const sockaddr_storage& aAddress, socklen_t aSize)
{
    sockaddr_storage any = aAddress; // on a port of the kernel's choice
    if (any.ss_family == AF_INET)
        reinterpret_cast<sockaddr_in*>(&any)->sin_port = 0;
    else if (any.ss_family == AF_INET6)
        reinterpret_cast<sockaddr_in6*>(&any)->sin6_port = 0;
    const int fd = ::socket(any.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return true; // nothing known against it
    // Only EADDRNOTAVAIL counts as "not ours"; other bind errors still give true. The result is
    // taken before close, which may change errno.
    const bool local =
        ::bind(fd, reinterpret_cast<sockaddr*>(&any), aSize) == 0 || errno != EADDRNOTAVAIL;
    ::close(fd);
    return local;
}

} // namespace os
