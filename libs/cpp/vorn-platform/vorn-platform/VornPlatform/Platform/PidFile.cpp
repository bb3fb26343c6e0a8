#include <Vorn/Config/Config.h>
#include <Vorn/Exception.h>
#include <Vorn/FileSystem/File.h>
#include <Vorn/FileSystem/Path.h>
#include <Vorn/Json/Object.h>
#include <VornPlatform/Platform/PidFile.h>

#include <unistd.h>

namespace VornPlatform {

PidFile::PidFile(std::shared_ptr<Vorn::Config::Config> config) : m_config(std::move(config)) {}

bool PidFile::open(const std::string& state)
{
    const auto platform = m_config->node("platform");
    const std::string defaultName =
        Vorn::FileSystem::Path::parseFilename(Vorn::FileSystem::Path::exePath()) + ".pid";
    const std::string name = platform->value<std::string>("pidFilename", defaultName);
    const std::string folder = platform->value<std::string>("dataPath");
    m_path = folder + "/" + name;
    bool existed = false;
    if (Vorn::FileSystem::File::exists(m_path)) {
        Vorn::FileSystem::File::remove(m_path, true);
        existed = true;
    }
    m_stream.openCreate(m_path, 0);
    writeState(state);
    return existed;
}

void PidFile::setState(const std::string& state)
{
    if (!m_stream.opened()) {
        throw Vorn::GenericException("PID file not opened");
    }
    m_stream.close();
    m_stream.open(m_path, Vorn::IO::FileStream::Out | Vorn::IO::FileStream::Trunc);
    writeState(state);
}

std::string PidFile::close() noexcept
{
    if (!m_stream.opened()) {
        return {};
    }
    try {
        m_stream.close();
        Vorn::FileSystem::File::remove(m_path, true);
        return {};
    } catch (const std::exception& e) {
        return e.what();
    }
}

void PidFile::writeState(const std::string& state)
{
    const std::string text = Vorn::Json::Object().add("pid", static_cast<int>(::getpid())).add("state", state).toJson();
    m_stream.write(text.data(), text.size());
    m_stream.flush();
}

} // namespace VornPlatform
