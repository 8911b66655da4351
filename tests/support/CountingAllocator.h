// Counts the allocations of each thread by replacing the global operator new and delete
// with ones that count in tAllocations and then use malloc and free. Include this header
// in exactly one source file of a program: the replacements are ordinary definitions.
#ifndef TOVRIN_TESTS_SUPPORT_COUNTINGALLOCATOR_H
#define TOVRIN_TESTS_SUPPORT_COUNTINGALLOCATOR_H

#include <cstddef>
#include <cstdlib>
#include <new>

// How many times operator new has run on the calling thread.
inline thread_local std::size_t tAllocations = 0;

// Out of line, so the compiler does not pair the malloc inside with the delete below.
__attribute__((noinline)) void* operator new(std::size_t n)
{
    ++tAllocations;
    if (void* p = std::malloc(n ? n : 1))
        return p;
    throw std::bad_alloc();
}
__attribute__((noinline)) void operator delete(void* p) noexcept
{
    std::free(p);
}
__attribute__((noinline)) void operator delete(void* p, std::size_t) noexcept
{
    std::free(p);
}

#endif
