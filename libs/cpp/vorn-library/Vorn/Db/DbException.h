#pragma once

#include <Vorn/Exception.h>
#include <Vorn/Export.h>

#include <string>

namespace Vorn::Db {

/// Base of every database error.
class VORN_API DbException : public GenericException {
public:
    DbException(const std::string& message, int32_t code) : GenericException(message, code) {}
    ~DbException() override;
};

/// An operation on a connection that was never opened or has been closed.
class VORN_API ConnectionNotOpenException : public DbException {
public:
    ConnectionNotOpenException() : DbException("DB connection not open", 0) {}
    ~ConnectionNotOpenException() override;
};

} // namespace Vorn::Db
