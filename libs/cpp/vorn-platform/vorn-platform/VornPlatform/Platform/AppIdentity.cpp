/*
 * Builds an AppIdentity value by copying the application object's name, version and path.
 */
#include <Vorn/App.h>
#include <VornPlatform/Platform/AppIdentity.h>

namespace VornPlatform {

AppIdentity AppIdentity::of(const Vorn::App& app)
{
    return AppIdentity{app.appName(), app.appVersion(), app.appPath()};
}

} // namespace VornPlatform
