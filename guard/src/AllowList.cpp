/*
 * Turns the text of --allow into a list of networks and judges peer addresses against it. Parsing
 * stores each network as raw bytes in network order with a family and a bit length. A check
 * reduces the peer's socket address to the same form, then compares leading bits within the same
 * family. The loopback test shares that reduction, so IPv4 peers mapped into IPv6 count as IPv4 in
 * both.
 */
#include "guard/AllowList.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdlib>
#include <cstring>

namespace guard {

namespace {

// The peer's address bytes: 4 for IPv4 (also when mapped into IPv6), 16 for IPv6.
bool addressBytes(const sockaddr* aAddr, socklen_t aLen, int* aFamily, const uint8_t** aBytes)
{
    if (aAddr->sa_family == AF_INET && aLen >= socklen_t(sizeof(sockaddr_in))) {
        *aFamily = AF_INET;
        *aBytes = reinterpret_cast<const uint8_t*>(
            &reinterpret_cast<const sockaddr_in*>(aAddr)->sin_addr.s_addr);
        return true;
    }
    if (aAddr->sa_family == AF_INET6 && aLen >= socklen_t(sizeof(sockaddr_in6))) {
        const in6_addr& a = reinterpret_cast<const sockaddr_in6*>(aAddr)->sin6_addr;
        // The IPv4 address is the last 4 of the 16 bytes. The pointer handed back points into
        // aAddr, so it is good only as long as aAddr is.
        if (IN6_IS_ADDR_V4MAPPED(&a)) {
            *aFamily = AF_INET;
            *aBytes = a.s6_addr + 12;
        } else {
            *aFamily = AF_INET6;
            *aBytes = a.s6_addr;
        }
        return true;
    }
    return false;
}

bool inNetwork(const uint8_t* aBytes, const uint8_t* aNet, int aPrefix)
{
    const int whole = aPrefix / 8;
    if (std::memcmp(aBytes, aNet, size_t(whole)) != 0)
        return false;
    const int rest = aPrefix % 8;
    // Returning here also keeps a full-length prefix (32 or 128) from reading one byte past the
    // address.
    if (rest == 0)
        return true;
    const uint8_t mask = uint8_t(0xff << (8 - rest));
    return (aBytes[whole] & mask) == (aNet[whole] & mask);
}

} // namespace

bool AllowList::parse(const std::string& aText, AllowList* aOut, std::string* aError)
{
    // Filled apart from *aOut, which stays untouched when any item is refused.
    AllowList list;
    list.mGiven = true;
    if (aText == "any") {
        list.mAny = true;
        *aOut = list;
        return true;
    }
    size_t from = 0;
    for (;;) {
        const size_t comma = aText.find(',', from);
        const std::string item =
            aText.substr(from, comma == std::string::npos ? comma : comma - from);
        const size_t slash = item.find('/');
        const std::string address = item.substr(0, slash);
        Network n;
        int bits = 0;
        // An empty item, as a trailing comma leaves, fails both conversions and refuses the whole
        // text.
        if (::inet_pton(AF_INET, address.c_str(), n.bytes) == 1) {
            n.family = AF_INET;
            bits = 32;
        } else if (::inet_pton(AF_INET6, address.c_str(), n.bytes) == 1) {
            n.family = AF_INET6;
            bits = 128;
        } else {
            *aError = "'" + item + "' is not an IPv4 or IPv6 address or network";
            return false;
        }
        n.prefix = bits;
        if (slash != std::string::npos) {
            const std::string length = item.substr(slash + 1);
            // Digits only, because strtol would also take a sign or leading blanks.
            if (length.empty() || length.size() > 3 ||
                length.find_first_not_of("0123456789") != std::string::npos ||
                std::strtol(length.c_str(), nullptr, 10) > bits) {
                *aError = "'" + item + "' has no prefix length from 0 to " + std::to_string(bits);
                return false;
            }
            n.prefix = int(std::strtol(length.c_str(), nullptr, 10));
        }
        list.mNetworks.push_back(n);
        if (comma == std::string::npos)
            break;
        from = comma + 1;
    }
    *aOut = list;
    return true;
}

bool AllowList::allows(const sockaddr* aAddr, socklen_t aLen) const
{
    if (!mGiven || mAny)
        return true;
    int family = 0;
    const uint8_t* bytes = nullptr;
    if (!addressBytes(aAddr, aLen, &family, &bytes))
        return false;
    // The family is compared first: an IPv4 peer has only 4 bytes to read.
    for (const Network& n : mNetworks)
        if (n.family == family && inNetwork(bytes, n.bytes, n.prefix))
            return true;
    return false;
}

bool isLoopback(const sockaddr* aAddr, socklen_t aLen)
{
    int family = 0;
    const uint8_t* bytes = nullptr;
    if (!addressBytes(aAddr, aLen, &family, &bytes))
        return false;
    if (family == AF_INET)
        return bytes[0] == 127;
    static const uint8_t one[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return std::memcmp(bytes, one, 16) == 0;
}

} // namespace guard
