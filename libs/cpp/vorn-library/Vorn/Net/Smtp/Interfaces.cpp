/*
 * Gives both plug-in interfaces their out-of-line virtual destructors.
 */
#include <Vorn/Net/Smtp/IEmailParser.h>
#include <Vorn/Net/Smtp/IEventHandler.h>

namespace Vorn::Net::Smtp {

IEmailParser::~IEmailParser() = default;
IEventHandler::~IEventHandler() = default;

} // namespace Vorn::Net::Smtp
