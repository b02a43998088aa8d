#pragma once
// A fixture for tests that act as another user: skipped unless the test runs as root and the
// system has the user nobody, whose ids it then holds.
#include <gtest/gtest.h>

#include <pwd.h>
#include <unistd.h>

namespace qb::test {

class NobodyTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root";
        const passwd* pw = ::getpwnam("nobody");
        if (!pw) GTEST_SKIP() << "no user nobody";
        uid = pw->pw_uid;
        gid = pw->pw_gid;
    }

    uid_t uid = 0;
    gid_t gid = 0;
};

}  // namespace qb::test
