// The snapshot files a client benchmark writes in its working directory (bench-frame*).
#ifndef TOVRIN_BENCH_FRAMES_H
#define TOVRIN_BENCH_FRAMES_H

#include <cstring>

#include <dirent.h>
#include <unistd.h>

// Removes them, so that each run starts with none and leaves none behind.
inline void removeBenchFrames()
{
    DIR* d = ::opendir(".");
    if (!d)
        return;
    while (const dirent* e = ::readdir(d))
        if (std::strncmp(e->d_name, "bench-frame", 11) == 0)
            ::unlink(e->d_name);
    ::closedir(d);
}

#endif
