#pragma once

#include <memory>
#include <Vorn/Snmp/ErrorResolver.h>
#include <Vorn/Snmp/Session.h>

namespace Vorn::Snmp {

class Profile;
class V3Engine;

/// The session on the SNMP protocol library (net-snmp's single-session interface). Error texts
/// keep the source name "SNMP++" that callers match on.
class VORN_API SessionAgentpp : public Session {
public:
    SessionAgentpp(std::shared_ptr<Profile> profile, std::shared_ptr<V3Engine> engine);
    ~SessionAgentpp() override;

    void open(const std::string& address) override;
    void close() override;
    bool isOpen() override { return m_session != nullptr; }
    void set(const std::vector<Binding>& values) override;
    void set(const std::string& oid, int32_t value) override;
    void set(const std::string& oid, const std::string& value) override;
    void getNext(const std::string& oid, std::string& nextOid, Variant& value) override;
    void get(const std::string& oid, Variant& value) override;
    void getBulk(const std::vector<std::string>& oids, std::vector<Binding>& values, int32_t nonRepeaters,
                 int32_t maxRepetitions) override;
    using Session::get;
    using Session::getBulk;
    using Session::open;
    using Session::set;

private:
    struct Request;
    struct Outcome; ///< what the library reports about the one request in flight
    /// A request of one binding to `oid`, with a null value for a read.
    Request singleRequest(int type, const std::string& oid, const Variant* value) const;
    void setOne(const std::string& oid, const Variant& value);
    /// Sends the request (reopening once on a time-window or engine-id report) and returns the
    /// response PDU, owned by the caller.
    void* exchange(Request& request);
    /// One send and the wait for its answer; a request nothing answers in time leaves a fresh
    /// session behind.
    void roundTrip(const Request& request, Outcome& outcome, bool mayRetry);
    void send(const Request& request, Outcome& outcome);
    /// Sends under the library lock (a v3 session's first send makes its own user entry);
    /// 0 when the library refused the PDU, which then stays the caller's.
    int sendPdu(void* pdu, Outcome& outcome);
    /// Waits for the request's answer within the profile's time. With `unreadableIsReport`, a v3
    /// packet the library could not read ends the wait as an unknown-engine-id report.
    void awaitAnswer(Outcome& outcome, bool unreadableIsReport);
    /// Throws the failure the outcome carries; false when the agent's report asks for one more
    /// try on a fresh session and `mayRetry`.
    bool isAnswer(const Request& request, const Outcome& outcome, bool mayRetry) const;
    bool isRetriedReport(const Request& request, const std::string& counter, int code, const std::string& value,
                         bool mayRetry) const;
    [[noreturn]] void failRequest(const Request& request, int status) const;
    void reopen();
    std::string statusText(int status) const;
    /// Gives up this session's share of its user entry in the library's USM table.
    void releaseUser();

    void* m_session = nullptr;
    ErrorResolver m_resolver{"SNMP++"};
    std::string m_address;
    std::shared_ptr<Profile> m_profile;
    int32_t m_securityLevel = 1;
    std::string m_contextName;
    std::shared_ptr<V3Engine> m_engine;
    /// The USM table entry this session uses (v3): the agent's engine id and the user name.
    std::string m_userEngineId;
    std::string m_userName;
    bool m_holdsUser = false;
};

} // namespace Vorn::Snmp
