// The single-instance lock's name: the application's name and path, hashed.
#include "support/TestSupport.h"

#include <Vorn/App.h>
#include <VornPlatform/Platform/Platform.h>
#include <gtest/gtest.h>

namespace {

struct TestApp : Vorn::App {
    int run() override { return 0; }
};

TEST(SingleInstanceNameTest, IsTheLowerCaseMd5OfTheApplicationsNameAndPath)
{
    TestApp app;
    const auto md5sum =
        Vorn::Test::runChild({"/usr/bin/md5sum"}, {}, app.appName() + "|" + app.appPath());
    ASSERT_EQ(md5sum.exitCode, 0);
    EXPECT_EQ(VornPlatform::Platform::singleInstanceName(),
              "Global\\VornPlatform.singleton." + md5sum.out.substr(0, 32));
}

} // namespace
