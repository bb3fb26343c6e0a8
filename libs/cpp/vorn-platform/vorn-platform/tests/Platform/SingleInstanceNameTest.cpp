// The single-instance lock's name: the application's name and path, hashed.
#include "support/TestSupport.h"

#include <gtest/gtest.h>
#include <VornPlatform/Platform/Platform.h>

namespace {

// The expected name is built independently: md5sum prints the lowercase hex digest first, so its
// 32 characters are cut from the output.
TEST(SingleInstanceNameTest, IsTheLowerCaseMd5OfTheApplicationsNameAndPath)
{
    // The space and trailing slash in the path are kept as they are in the hashed "name|path"
    // text.
    const VornPlatform::AppIdentity app{"Vorn Host", Vorn::Version(), "/opt/vorn host/"};
    const auto md5sum = Vorn::Test::runChild({"/usr/bin/md5sum"}, {}, app.name + "|" + app.path);
    ASSERT_EQ(md5sum.exitCode, 0);
    EXPECT_EQ(VornPlatform::Platform::singleInstanceName(app),
              "Global\\VornPlatform.singleton." + md5sum.out.substr(0, 32));
}

} // namespace
