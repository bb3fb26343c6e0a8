#pragma once

#include <Vorn/Export.h>
#include <Vorn/UniqueFunction.h>

#include <map>
#include <string>
#include <vector>

namespace Vorn::Orm {

class Session;

/// One transaction of a session. Destroying it without commit rolls back without running any
/// action. Keyed actions run in key order.
class VORN_API Tx {
public:
    using Action = Vorn::UniqueFunction<void()>;

    explicit Tx(Session* session);
    ~Tx();
    Tx(const Tx&) = delete;
    Tx& operator=(const Tx&) = delete;

    /// Runs the before-commit actions (also those they add), writes, commits, then runs the
    /// after-commit actions. A failure leaves the transaction open.
    void commit();
    void rollback();
    bool finished() const { return m_finished; }
    /// True when this is not the session's current transaction.
    bool nested() const;
    Session& orm() { return *m_session; }

    /// Runs after the commit, in the order added.
    void afterCommit(Action&& action);
    /// Runs after the commit; a later action under the same key replaces this one.
    void afterCommit(const std::string& key, Action&& action);
    /// Runs before the commit; a later action under the same key replaces this one.
    void beforeCommit(const std::string& key, Action&& action);

private:
    friend class Session;

    Session* m_session;
    bool m_finished = false;
    std::vector<Action> m_afterCommit;
    std::map<std::string, Action> m_afterCommitKeyed;
    std::map<std::string, Action> m_beforeCommitKeyed;
};

} // namespace Vorn::Orm
