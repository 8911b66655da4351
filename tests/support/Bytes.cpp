/*
 * Joins byte vectors in the order given; empty parts add nothing to the result.
 */
#include "Bytes.h"

namespace testbytes {

std::vector<uint8_t> concat(std::initializer_list<std::vector<uint8_t>> aParts)
{
    std::vector<uint8_t> out;
    for (const auto& p : aParts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

} // namespace testbytes
