/*
 * Declares the ORM's exceptions: a general one on GenericException, a transaction-required one
 * with a fixed message, and a not-found one. The not-found one derives from NotFoundException, so
 * catching Orm::Exception does not catch it.
 */
#pragma once

#include <Vorn/Exception.h>
#include <Vorn/Export.h>

#include <string>

namespace Vorn::Orm {

/// Every ORM error without a class of its own.
class VORN_API Exception : public GenericException {
public:
    explicit Exception(const std::string& message) : GenericException(message, 0) {}
    ~Exception() override;
};

class VORN_API TransactionRequiredException : public Exception {
public:
    TransactionRequiredException() : Exception("ORM: Transaction required") {}
    ~TransactionRequiredException() override;
};

class VORN_API ObjectNotFoundException : public NotFoundException {
public:
    explicit ObjectNotFoundException(int id);
    ObjectNotFoundException(int id, const std::string& className);
    ~ObjectNotFoundException() override;
};

} // namespace Vorn::Orm
