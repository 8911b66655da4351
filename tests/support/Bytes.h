// Building expected byte strings in tests.
#ifndef TOVRIN_TESTS_SUPPORT_BYTES_H
#define TOVRIN_TESTS_SUPPORT_BYTES_H

#include <cstdint>
#include <initializer_list>
#include <vector>

namespace testbytes {

// The parts one after another.
std::vector<uint8_t> concat(std::initializer_list<std::vector<uint8_t>> aParts);

} // namespace testbytes

#endif
