/*
 * Passes each client's hello and departure to every receiver in turn, catching a receiver's
 * exception so the rest are still called. A failed hello is logged at Debug and asks for another
 * attempt until the attempt number reaches the bound, where it is logged at Warning instead; a
 * failed departure is only logged.
 */
#include <Vorn/Format.h>
#include <Vorn/Log/ILog.h>
#include <VornPlatform/Messaging/Broker/ClientAnnouncer.h>

namespace VornPlatform::Messaging::Broker {

ClientAnnouncer::ClientAnnouncer(std::shared_ptr<Vorn::Log::ILog> log, int64_t maxRetries, int64_t retryStep)
    : m_log(std::move(log)), m_maxRetries(maxRetries), m_retryStep(retryStep)
{
}

std::chrono::milliseconds ClientAnnouncer::delayOf(int64_t attempt) const
{
    // Linear spacing: with a step of 500, attempt 3 is due 1500 ms after the hello.
    return std::chrono::milliseconds(attempt * m_retryStep);
}

bool ClientAnnouncer::announceHello(const Receivers& receivers, const ClientInfo& info, int64_t attempt) const
{
    bool retry = false;
    for (const auto& receiver : receivers) {
        try {
            receiver->onClientHello(info);
        } catch (const std::exception& error) {
            const std::string text =
                Vorn::format("Failed to execute callback for receiving info about client. | error=%s", error.what());
            // Counting attempts from 0, a receiver that always fails is called m_maxRetries + 1
            // times before no further attempt is asked for.
            if (attempt >= m_maxRetries) {
                m_log->warning(text);
            } else {
                if (m_log->levelEnabled(Vorn::Log::Level::Debug)) {
                    m_log->debug(text);
                }
                // One failure is enough: the next pass calls every receiver again, those that
                // succeeded too.
                retry = true;
            }
        }
    }
    return retry;
}

void ClientAnnouncer::announceDisconnected(const Receivers& receivers, const std::string& clientId) const
{
    for (const auto& receiver : receivers) {
        try {
            receiver->onClientDisconnected(clientId);
        } catch (const std::exception& error) {
            m_log->warning(Vorn::format(
                "Failed to execute callback for receiving info about client disconnected. | error=%s", error.what()));
        }
    }
}

} // namespace VornPlatform::Messaging::Broker
