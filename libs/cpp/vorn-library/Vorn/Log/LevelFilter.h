#pragma once

#include <memory>
#include <Vorn/Log/ILog.h>

namespace Vorn::Log {

/// A minimal-level filter in front of another log.
class VORN_API LevelFilter : public ILog {
public:
    LevelFilter(std::shared_ptr<ILog> inner, Level minimal);
    ~LevelFilter() override;

    /// The filter's own minimum and the inner log's check must both pass.
    bool levelEnabled(Level level) const override;
    /// Forwards when the filter's own minimum passes; the inner log applies its own check.
    void log(Level level, const std::string& message, const std::string& data, DataType dataType, const char* file,
             int line) override;

private:
    std::shared_ptr<ILog> m_inner;
};

} // namespace Vorn::Log
