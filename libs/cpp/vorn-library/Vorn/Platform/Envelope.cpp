/*
 * Converts between reply envelopes and values: readReply returns a reply's data or throws its
 * service error, toText writes a result as reply text, and currentErrorText turns the exception
 * being handled into error JSON.
 */
#include <Vorn/Json/Object.h>
#include <Vorn/Json/Reader.h>
#include <Vorn/Platform/Envelope.h>
#include <Vorn/Platform/InternalServerErrorException.h>

namespace Vorn::Platform {

namespace {

std::string internalErrorText(const char* message)
{
    return InternalServerErrorException(message, Variant(), Operation()).toJson();
}

} // namespace

Variant Envelope::readReply(const Variant& reply)
{
    // A reply whose result equals resultServiceError is thrown back as a ServiceException built
    // from the whole reply; a reply without data yields an empty Variant.
    if (static_cast<int>(reply["result"]) == resultServiceError)
        throw ServiceException(reply);
    if (const Variant* data = reply.find("data"); data != nullptr)
        return *data;
    return Variant();
}

Variant Envelope::readReply(std::string_view text)
{
    return readReply(Json::parse(text));
}

std::string Envelope::toText(const Variant& result)
{
    // A string result is returned as its text, unquoted; anything else is written as JSON.
    if (result.isString())
        return std::string(result.string());
    return result.toJson();
}

std::string Envelope::currentErrorText()
{
    try {
        // Rethrows the exception being handled, so this must be called from inside a catch block.
        throw;
    } catch (const ServiceException& error) {
        try {
            return error.toJson();
        } catch (const std::exception& writeError) {
            // The error's data cannot be written as JSON: say that rather than lose the answer.
            return internalErrorText(writeError.what());
        }
    } catch (const std::exception& error) {
        return internalErrorText(error.what());
    } catch (...) {
        return internalErrorText("Unknown exception");
    }
}

std::string Envelope::initFailureText(const std::string& message)
{
    return Json::Object().add("result", resultInitFailed).add("errMsg", message).toString();
}

} // namespace Vorn::Platform
