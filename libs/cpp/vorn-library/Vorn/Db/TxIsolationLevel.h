#pragma once

namespace Vorn::Db {

/// Transaction isolation levels, in the numbering drivers receive.
enum class TxIsolationLevel : int {
    ReadUncommitted = 0,
    ReadCommitted = 1,
    RepeatableRead = 2,
    Serializable = 3,
};

} // namespace Vorn::Db
