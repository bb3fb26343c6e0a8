#pragma once

#include <Vorn/Export.h>

#include <string>

namespace Vorn::Orm {

/// The SQL the ORM writes where databases differ: id generators and the named-lock upsert.
/// The base class writes Firebird's dialect (generators with GEN_ID, RDB$DATABASE,
/// SET GENERATOR, UPDATE OR INSERT ... MATCHING), the ORM's default. Sequence names reach these
/// operations already checked as identifiers.
class VORN_API Dialect {
public:
    virtual ~Dialect();
    /// A query returning one row with the column id: the next value when incrementing, else
    /// the current one (the next increment then gives it + 1).
    virtual std::string nextIdSql(const std::string& sequence, bool increment) const;
    /// A statement after which the next increment of the sequence gives `value`.
    virtual std::string setNextIdSql(const std::string& sequence, int value) const;
    /// Inserts or touches the row of the id in the lock table, holding its row lock.
    virtual std::string lockSql(int id) const;
    /// An SQL expression that takes the next value of the sequence.
    virtual std::string idExpression(const std::string& sequence) const;
};

/// PostgreSQL: sequences with nextval and setval, INSERT ... ON CONFLICT for the lock row.
class VORN_API PostgreSqlDialect : public Dialect {
public:
    ~PostgreSqlDialect() override;
    std::string nextIdSql(const std::string& sequence, bool increment) const override;
    std::string setNextIdSql(const std::string& sequence, int value) const override;
    std::string lockSql(int id) const override;
    std::string idExpression(const std::string& sequence) const override;
};

} // namespace Vorn::Orm
