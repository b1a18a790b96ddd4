#include "cloud/ab_test.h"

#include "support/text.h"

#include <algorithm>

#include "cloud/install_identity.h"

namespace {

FirstUseSlot<ABTestManager> g_manager;

} // namespace

ABTestManager& ABTestManager::Instance() {
    return g_manager.Get([] { return new ABTestManager(); });
}

bool ABTestManager::IsGroupAFor(std::wstring_view uuid) {
    if (uuid.empty())
        return false;
    // A last character that is not a hexadecimal digit counts as 0.
    return std::max(0, cf::HexDigitValue(uuid.back())) < 8;
}

bool ABTestManager::IsGroupA() const {
    return IsGroupAFor(ReadInstallUuid());
}
