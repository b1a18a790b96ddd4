#pragma once
// The experiment group of this installation, derived from the reported install identifier so the
// same machine always lands in the same group.

#include <string_view>

class ABTestManager {
public:
    static ABTestManager& Instance();

    // Group A when the identifier under the classes root ends in a hexadecimal digit below 8 (or in
    // a character that is no hexadecimal digit); group B when it ends in 8..f or is missing.
    bool IsGroupA() const;

    // The rule itself, for a given identifier.
    static bool IsGroupAFor(std::wstring_view uuid);

    ABTestManager(const ABTestManager&) = delete;
    ABTestManager& operator=(const ABTestManager&) = delete;
    ~ABTestManager() = default;

private:
    ABTestManager() = default;
};
