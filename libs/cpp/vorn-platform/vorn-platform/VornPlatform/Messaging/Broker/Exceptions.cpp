/*
 * Builds the texts of the broker's exceptions and gives each exception class an out-of-line
 * destructor. Every class shown passes code 0 to the generic base.
 */
#include <Vorn/Format.h>
#include <Vorn/Platform/EchoedText.h>
#include <VornPlatform/Messaging/Broker/Exceptions.h>

namespace VornPlatform::Messaging::Broker {

AuthorizationException::~AuthorizationException() = default;

// The topic goes through echoedText before it is put into the text.
UnknownTopicException::UnknownTopicException(const std::string& topic)
    : Vorn::GenericException(Vorn::format("Unknown topic '%s'", Vorn::Platform::echoedText(topic).c_str()), 0)
{
}

UnknownTopicException::~UnknownTopicException() = default;

UnknownSubscriptionException::~UnknownSubscriptionException() = default;

// The limit is cast to long long so that it matches %lld whatever type int64_t is on the platform.
TooManySubscriptionsException::TooManySubscriptionsException(int64_t limit)
    : Vorn::GenericException(Vorn::format("Too many subscriptions | limit=%lld", static_cast<long long>(limit)), 0)
{
}

TooManySubscriptionsException::~TooManySubscriptionsException() = default;

namespace {

// For example, tooLarge(70000, 65536, "") ends in "frameBytes=70000 | maximum=65536" with no
// setting part. A non-empty setting appends " | setting=" and its name.
std::string tooLarge(size_t frameBytes, size_t maximum, const std::string& setting)
{
    std::string text =
        Vorn::format("Message is too large for the broker's clients | parameter=params | frameBytes=%zu | maximum=%zu",
                     frameBytes, maximum);
    if (!setting.empty()) {
        text += " | setting=" + setting;
    }
    return text;
}

} // namespace

MessageTooLargeException::MessageTooLargeException(size_t frameBytes, size_t maximum, const std::string& setting)
    : Vorn::GenericException(tooLarge(frameBytes, maximum, setting), 0)
{
}

MessageTooLargeException::~MessageTooLargeException() = default;

UnknownConnectionException::~UnknownConnectionException() = default;

} // namespace VornPlatform::Messaging::Broker
