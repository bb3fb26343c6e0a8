/*
 * Builds the generator, lock and id SQL for Firebird in the base class and for PostgreSQL in the
 * subclass. Sequence names are pasted into the text unquoted.
 */
#include <Vorn/Format.h>
#include <Vorn/Orm/Dialect.h>

namespace Vorn::Orm {

Dialect::~Dialect() = default;

std::string Dialect::nextIdSql(const std::string& sequence, bool increment) const
{
    return Vorn::format("SELECT GEN_ID(%s,%d) AS id FROM RDB$DATABASE", sequence.c_str(), increment ? 1 : 0);
}

std::string Dialect::setNextIdSql(const std::string& sequence, int value) const
{
    // The generator holds the last value given, so setting value - 1 makes the next GEN_ID(...,1)
    // return value; for example, value 100 sets 99.
    return Vorn::format("SET GENERATOR %s TO %d", sequence.c_str(), value - 1);
}

std::string Dialect::lockSql(int id) const
{
    return Vorn::format("UPDATE OR INSERT INTO tblOrmLocks (id) VALUES (%d) MATCHING (id)", id);
}

std::string Dialect::idExpression(const std::string& sequence) const
{
    return Vorn::format("GEN_ID(%s,1)", sequence.c_str());
}

PostgreSqlDialect::~PostgreSqlDialect() = default;

std::string PostgreSqlDialect::nextIdSql(const std::string& sequence, bool increment) const
{
    if (increment)
        return Vorn::format("SELECT nextval('%s') AS id", sequence.c_str());
    // A sequence not yet called holds in last_value the value nextval will return next, so 1 is
    // taken off to give the current value.
    return Vorn::format("SELECT CASE WHEN is_called THEN last_value ELSE last_value - 1 END AS id FROM %s",
                        sequence.c_str());
}

std::string PostgreSqlDialect::setNextIdSql(const std::string& sequence, int value) const
{
    // The false flag makes the next nextval return value itself.
    return Vorn::format("SELECT setval('%s', %d, false)", sequence.c_str(), value);
}

std::string PostgreSqlDialect::lockSql(int id) const
{
    return Vorn::format("INSERT INTO tblOrmLocks (id) VALUES (%d) ON CONFLICT (id) DO UPDATE SET id=EXCLUDED.id", id);
}

std::string PostgreSqlDialect::idExpression(const std::string& sequence) const
{
    return Vorn::format("nextval('%s')", sequence.c_str());
}

} // namespace Vorn::Orm
