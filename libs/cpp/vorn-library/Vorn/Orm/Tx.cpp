/*
 * Holds one transaction of a Session and the actions tied to its commit. commit() runs the keyed
 * before-commit actions, commits through the session, then runs the ordered after-commit actions
 * followed by the keyed ones. rollback() and destruction without commit discard all actions.
 * m_finished makes commit, rollback and the destructor each take effect at most once.
 */
#include <Vorn/Orm/Exception.h>
#include <Vorn/Orm/Session.h>
#include <Vorn/Orm/Tx.h>

namespace Vorn::Orm {

Tx::Tx(Session* session) : m_session(session) {}

Tx::~Tx()
{
    if (m_finished)
        return;
    try {
        m_session->rollback();
    } catch (...) {
        // A destructor cannot report it; the session's connection is rolled back at its next use.
    }
    m_finished = true;
}

void Tx::commit()
{
    if (m_finished)
        return;
    // Each round moves the map out, so an action that adds another before-commit action is handled
    // in the next round: if "a" adds "b", round one runs a and round two runs b.
    while (!m_beforeCommitKeyed.empty()) {
        std::map<std::string, Action> actions = std::move(m_beforeCommitKeyed);
        m_beforeCommitKeyed.clear();
        for (auto& [key, action] : actions)
            action();
    }
    // If this throws, m_finished stays false and the after-commit actions are kept, so the
    // destructor later rolls back.
    m_session->commit(); // marks this transaction finished
    m_finished = true;
    // The actions are moved out before they run, so any after-commit action added during this loop
    // is stored but not run by this call.
    std::vector<Action> ordered = std::move(m_afterCommit);
    m_afterCommit.clear();
    for (Action& action : ordered)
        action();
    std::map<std::string, Action> keyed = std::move(m_afterCommitKeyed);
    m_afterCommitKeyed.clear();
    for (auto& [key, action] : keyed)
        action();
}

void Tx::rollback()
{
    if (m_finished)
        return;
    m_session->rollback();
    m_finished = true;
    m_afterCommit.clear();
    m_afterCommitKeyed.clear();
    m_beforeCommitKeyed.clear();
}

bool Tx::nested() const
{
    Session& session = *m_session;
    if (!session.isTx())
        throw TransactionRequiredException();
    return &session.tx() != this;
}

void Tx::afterCommit(Action&& action)
{
    m_afterCommit.push_back(std::move(action));
}

void Tx::afterCommit(const std::string& key, Action&& action)
{
    m_afterCommitKeyed[key] = std::move(action);
}

void Tx::beforeCommit(const std::string& key, Action&& action)
{
    m_beforeCommitKeyed[key] = std::move(action);
}

} // namespace Vorn::Orm
