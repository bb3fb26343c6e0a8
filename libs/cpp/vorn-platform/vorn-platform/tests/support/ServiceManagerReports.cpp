/*
 * Collects the host's service-manager reports on a background thread into a mutex-guarded list,
 * which the query methods read under the same lock; the reader thread is declared last, so it
 * starts only once the socket and list exist.
 */
#include "support/ServiceManagerReports.h"
#include "support/TestSupport.h"

#include <algorithm>

namespace VornPlatform::Test {

ServiceManagerReports::ServiceManagerReports(const std::filesystem::path& path)
    : m_socket(std::make_unique<Vorn::Test::NotifySocket>(path)), m_reader([this] {
          while (m_reading) {
              // The 100 ms wait lets the loop recheck m_reading; an empty message means nothing
              // arrived and is not stored.
              if (std::string message = m_socket->next(std::chrono::milliseconds(100)); !message.empty()) {
                  const std::lock_guard lock(m_mutex);
                  m_told.push_back(std::move(message));
              }
          }
      })
{
}

ServiceManagerReports::~ServiceManagerReports()
{
    m_reading = false;
    // Returns within about one 100 ms poll after the flag clears.
    m_reader.join();
}

const std::string& ServiceManagerReports::path() const
{
    return m_socket->path();
}

std::vector<std::string> ServiceManagerReports::told() const
{
    const std::lock_guard lock(m_mutex);
    return m_told;
}

bool ServiceManagerReports::toldStartingWith(const std::string& text) const
{
    const std::lock_guard lock(m_mutex);
    // rfind at position 0 matches only a prefix.
    return std::any_of(m_told.begin(), m_told.end(),
                       [&](const std::string& message) { return message.rfind(text, 0) == 0; });
}

std::string ServiceManagerReports::printed() const
{
    std::string text;
    // Works on the copy from told(), so the lock is not held while formatting.
    for (std::string message : told()) {
        std::replace(message.begin(), message.end(), '\n', ';');
        text += " [" + message + "]";
    }
    return text;
}

} // namespace VornPlatform::Test
