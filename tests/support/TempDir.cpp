/*
 * Makes the folder with mkdtemp, lists it, and at destruction restores permissions before removing
 * the tree. The destructor and entries() use the error_code overloads, so filesystem errors there
 * do not throw.
 */
#include "TempDir.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include <stdlib.h>

TempDir::TempDir(const char* aPrefix)
{
    const char* base = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset.
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/" + aPrefix + "-XXXXXX";
    // mkdtemp replaces the X's in place, so pattern holds the real name only after it succeeds.
    if (!::mkdtemp(pattern.data()))
        throw std::runtime_error("mkdtemp " + pattern + ": " + std::strerror(errno));
    mPath = pattern;
}

TempDir::~TempDir()
{
    namespace fs = std::filesystem;
    std::error_code ignored;
    // A test may have taken the permissions away from what it made; give them back
    // first, so that everything can be removed.
    fs::permissions(mPath, fs::perms::owner_all, fs::perm_options::add, ignored);
    for (fs::recursive_directory_iterator it(mPath, ignored), end; !ignored && it != end;
         it.increment(ignored)) {
        // Runs before increment() descends into the directory. Symlinks are skipped because
        // permissions() follows them and could change a target outside the folder.
        if (it->is_directory(ignored) && !it->is_symlink(ignored))
            fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
    }
    fs::remove_all(mPath, ignored);
}

std::vector<std::string> TempDir::entries() const
{
    std::vector<std::string> names;
    std::error_code ignored;
    for (std::filesystem::directory_iterator it(mPath, ignored), end; !ignored && it != end;
         it.increment(ignored))
        names.push_back(it->path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}
