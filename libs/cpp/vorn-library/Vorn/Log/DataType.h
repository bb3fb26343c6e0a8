#pragma once

#include <cstdint>

namespace Vorn::Log {

/// What the data text of a log record holds. Logs forward it unchanged; none interprets it.
enum class DataType : int32_t {
    None = 0, ///< plain text, or no data
    Text = 1, ///< text the caller collected (a connection log, a JSON document)
    Json = 3, ///< a JSON document
};

} // namespace Vorn::Log
