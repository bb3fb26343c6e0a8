#pragma once

#include <Vorn/Orm/Dialect.h>

#include <cstdint>
#include <memory>
#include <string>

namespace Vorn::Orm {

/// The ORM's settings, given to the model and the session factory.
struct Config {
    /// Maximum number of objects in the shared object cache.
    int32_t cacheSize = 10000;
    /// The generator that numbers all objects.
    std::string idSequence = "genOrmObjectId";
    /// One row per object: its id and database class name.
    std::string objectInfoTable = "tblOrmObjects";
    std::string objectInfoClassColumn = "orm_class";
    /// The SQL dialect; null means Firebird's.
    std::shared_ptr<const Dialect> dialect;
};

} // namespace Vorn::Orm
