// How many connections each peer address holds, so that no one host fills the table.
#ifndef TOVRIN_GUARD_SRC_PEERCOUNT_H
#define TOVRIN_GUARD_SRC_PEERCOUNT_H

#include <string>
#include <unordered_map>

namespace guard {

class PeerCount
{
public:
    // Counts one more connection from aHost unless it already holds aMax; false then.
    bool take(const std::string& aHost, int aMax)
    {
        int& n = mCounts[aHost];
        if (n >= aMax) {
            if (n == 0)
                mCounts.erase(aHost);
            return false;
        }
        ++n;
        return true;
    }
    void release(const std::string& aHost)
    {
        const auto it = mCounts.find(aHost);
        if (it != mCounts.end() && --it->second <= 0)
            mCounts.erase(it);
    }
    void clear() { mCounts.clear(); }

private:
    std::unordered_map<std::string, int> mCounts;
};

} // namespace guard

#endif
