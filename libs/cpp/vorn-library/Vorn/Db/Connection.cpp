/*
 * Non-virtual front ends that forward to the driver's onExecute and onClose; text execution passes
 * no recordset.
 */
#include <Vorn/Db/Command.h>
#include <Vorn/Db/Connection.h>
#include <Vorn/Log/ILog.h>

namespace Vorn::Db {

Connection::Connection(std::shared_ptr<Vorn::Log::ILog> log) : m_log(std::move(log)) {}

Connection::~Connection() = default;

int Connection::execute(const std::string& sql)
{
    return onExecute(sql, nullptr);
}

int Connection::execute(Command& command)
{
    if (command.empty())
        return 0;
    return onExecute(command, nullptr);
}

void Connection::close()
{
    onClose();
}

} // namespace Vorn::Db
