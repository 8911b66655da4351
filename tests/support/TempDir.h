// A fresh, empty folder under $TMPDIR (or /tmp) for the files a test makes, removed with
// everything in it when the object goes, so a failing test leaves nothing behind either.
#ifndef TOVRIN_TESTS_SUPPORT_TEMPDIR_H
#define TOVRIN_TESTS_SUPPORT_TEMPDIR_H

#include <string>
#include <vector>

class TempDir
{
public:
    // The folder is named "<aPrefix>-XXXXXX"; throws std::runtime_error when it cannot be
    // made.
    explicit TempDir(const char* aPrefix = "tovrin-test");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return mPath; }
    // aName inside the folder.
    std::string file(const std::string& aName) const { return mPath + "/" + aName; }
    // The names in the folder, sorted.
    std::vector<std::string> entries() const;

private:
    std::string mPath;
};

#endif
