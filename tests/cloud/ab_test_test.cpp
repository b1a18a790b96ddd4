/*
 * Checks how ABTestManager puts an identifier into group A or B, first as a rule on strings and
 * then through the registry. The rule tests feed a table to IsGroupAFor. The manager tests write
 * identifiers under the identity key or the setup key and ask the process-wide instance for the
 * group, within a user environment that the fixture sets up for them.
 */
#include "cloud/ab_test.h"

#include "cloud/install_identity.h"
#include "common/test_env.h"
#include "platform/registry.h"
#include "support/utf.h"

#include <gtest/gtest.h>
#ifdef _WIN32
#include "common/program_key_win.h"
#endif

namespace {

using platform::RegRoot;

struct GroupCase {
    const wchar_t* uuid;
    bool groupA;
};

// GoogleTest finds this overload by argument type and uses it to print a parameter, so a failing
// row shows its identifier as text.
void PrintTo(const GroupCase& c, std::ostream* out) {
    *out << cf::WideToUtf8(c.uuid);
}

class ABTestRuleTest : public ::testing::TestWithParam<GroupCase> {};

// The last character alone decides. The first six rows share their first 31 characters: ending in
// 7 gives group A, ending in 8 gives group B.
TEST_P(ABTestRuleTest, LastHexDigitBelowEightIsGroupA) {
    EXPECT_EQ(ABTestManager::IsGroupAFor(GetParam().uuid), GetParam().groupA)
        << cf::WideToUtf8(GetParam().uuid);
}

INSTANTIATE_TEST_SUITE_P(Identifiers, ABTestRuleTest,
                         ::testing::Values(GroupCase{L"0123456789abcdef0123456789abcde0", true},
                                           GroupCase{L"0123456789abcdef0123456789abcde7", true},
                                           GroupCase{L"0123456789abcdef0123456789abcde8", false},
                                           GroupCase{L"0123456789abcdef0123456789abcde9", false},
                                           GroupCase{L"0123456789abcdef0123456789abcdef", false},
                                           GroupCase{L"0123456789abcdef0123456789abcdeF", false},
                                           GroupCase{L"0123456789ABCDEF0123456789ABCDEA", false},
                                           // No hexadecimal digit reads as 0.
                                           GroupCase{L"0123456789abcdef0123456789abcdez", true},
                                           GroupCase{L"identifier ", true}, GroupCase{L"数", true},
                                           GroupCase{L"", false}));

class ABTestManagerTest : public ::testing::Test {
protected:
    testenv::IsolatedUser user_;
#ifdef _WIN32
    testenv::ProgramKey identity_{HKEY_CLASSES_ROOT, kIdentityKey};
    testenv::ProgramKey setup_{HKEY_LOCAL_MACHINE, kSetupKey};
#endif
};

// One instance is asked before and after each write, so the group has to follow the registry on
// every call; an answer remembered from the first call would fail here.
TEST_F(ABTestManagerTest, GroupFollowsTheStoredIdentifier) {
    ABTestManager& manager = ABTestManager::Instance();
    EXPECT_FALSE(manager.IsGroupA()); // no identifier: group B

    ASSERT_TRUE(platform::RegWriteString(RegRoot::ClassesRoot, kIdentityKey, kUuidValue,
                                         L"0123456789abcdef0123456789abcde7"));
    EXPECT_TRUE(manager.IsGroupA());
    ASSERT_TRUE(platform::RegWriteString(RegRoot::ClassesRoot, kIdentityKey, kUuidValue,
                                         L"0123456789abcdef0123456789abcdef"));
    EXPECT_FALSE(manager.IsGroupA());
}

// Nothing is written under kIdentityKey, so the answer must be the same as with no identifier at
// all.
TEST_F(ABTestManagerTest, SetupIdentifierAloneLeavesGroupB) {
    ASSERT_TRUE(platform::RegWriteString(RegRoot::LocalMachine, kSetupKey, kUuidValue,
                                         L"00000000000000000000000000000000"));
    EXPECT_FALSE(ABTestManager::Instance().IsGroupA());
}

TEST_F(ABTestManagerTest, InstanceIsOneObjectForTheProcess) {
    EXPECT_EQ(&ABTestManager::Instance(), &ABTestManager::Instance());
}

} // namespace
