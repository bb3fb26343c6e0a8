#pragma once

#include <sql.h>

namespace Vorn::Db::Odbc::detail {

/// Whether an ODBC call did its work: with or without diagnostics to read.
inline bool succeeded(SQLRETURN rc)
{
    return rc == SQL_SUCCESS || rc == SQL_SUCCESS_WITH_INFO;
}

} // namespace Vorn::Db::Odbc::detail
