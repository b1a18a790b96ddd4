#pragma once
// Windows: the registry has no private store for a test (testenv::IsolatedUser's store is the
// Linux one), so a test that lets the program write a key removes it before and after, in the
// 32-bit view the program uses. Under Wine the keys live in the build tree's own Wine prefix.
//
//   testenv::ProgramKey installDir{HKEY_CURRENT_USER, kInstallDirKey};

#include <windows.h>

namespace testenv {

class ProgramKey {
public:
    ProgramKey(HKEY root, const wchar_t* path) : root_(root), path_(path) { Remove(); }
    ~ProgramKey() { Remove(); }
    ProgramKey(const ProgramKey&) = delete;
    ProgramKey& operator=(const ProgramKey&) = delete;

private:
    void Remove() const {
        HKEY key = nullptr;
        if (::RegOpenKeyExW(root_, path_, 0, KEY_ALL_ACCESS | KEY_WOW64_32KEY, &key) !=
            ERROR_SUCCESS)
            return;
        ::RegDeleteTreeW(key, nullptr);
        ::RegCloseKey(key);
        ::RegDeleteKeyExW(root_, path_, KEY_WOW64_32KEY, 0);
    }

    HKEY root_;
    const wchar_t* path_;
};

} // namespace testenv
