// --allow: the addresses whose connections the guard takes, as networks (CIDR).
#ifndef TOVRIN_GUARD_ALLOWLIST_H
#define TOVRIN_GUARD_ALLOWLIST_H

#include <sys/socket.h>

#include <cstdint>
#include <string>
#include <vector>

namespace guard {

class AllowList
{
public:
    // "any", or networks separated by commas: "192.168.1.0/24,10.0.0.5,fd00::/8" (an
    // address alone is a network of one). False, with the reason, for anything else.
    static bool parse(const std::string& aText, AllowList* aOut, std::string* aError);

    // False until parse() has set it: then every address is allowed, and a guard may only
    // listen on loopback.
    bool given() const { return mGiven; }
    // An IPv4 peer seen through an IPv6 socket (::ffff:a.b.c.d) is judged as IPv4.
    bool allows(const sockaddr* aAddr, socklen_t aLen) const;

private:
    struct Network
    {
        int family = 0;      // AF_INET or AF_INET6
        uint8_t bytes[16]{}; // the network's address, 4 or 16 bytes
        int prefix = 0;      // its length in bits
    };
    bool mGiven = false;
    bool mAny = false;
    std::vector<Network> mNetworks;
};

// True for addresses of loopback only: 127.0.0.0/8, ::1 and ::ffff:127.0.0.0/104.
bool isLoopback(const sockaddr* aAddr, socklen_t aLen);

} // namespace guard

#endif
