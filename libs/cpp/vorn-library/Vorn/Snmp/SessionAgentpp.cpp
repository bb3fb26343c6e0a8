#include <Vorn/Snmp/SessionAgentpp.h>

#include <Vorn/Format.h>
#include <Vorn/Net/IpAddress.h>
#include <Vorn/Net/Utils.h>
#include <Vorn/Snmp/detail/Library.h>
#include <Vorn/Snmp/Exception.h>
#include <Vorn/Snmp/ProfileV1.h>
#include <Vorn/Snmp/ProfileV2.h>
#include <Vorn/Snmp/ProfileV3.h>
#include <Vorn/Snmp/V3Engine.h>
#include <Vorn/Utf8.h>

#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>

#include <sys/select.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>

namespace Vorn::Snmp {

namespace {

constexpr int TimeoutStatus = -5;

/// The status numbers callers see: 0 to 19 are the protocol's error statuses, -1 to -24 the
/// client's own failures, -5 among them the timeout.
const char* statusMessage(int status)
{
    static const char* const protocol[] = {
        "SNMP: Success",
        "SNMP: Response PDU too big",
        "SNMP: Variable does not exist",
        "SNMP: Cannot modify variable: bad value",
        "SNMP: Cannot modify object: read only",
        "SNMP: Cannot perform operation: general error",
        "SNMP: Cannot access variable: no access",
        "SNMP: Cannot create or modify variable: wrong type",
        "SNMP: Cannot create or modify variable: wrong length",
        "SNMP: Cannot create or modify variable: wrong encoding",
        "SNMP: Cannot create or modify variable: wrong value",
        "SNMP: Cannot create variable: creation not allowed",
        "SNMP: Cannot create or modify variable: inconsistent value",
        "SNMP: Cannot create or modify variable: resource unavailable",
        "SNMP: Cannot create or modify variable: commit failed",
        "SNMP: Cannot create or modify variable: undo failed",
        "SNMP: Cannot perform operation: authorization error",
        "SNMP: Cannot create or modify variable: not writable",
        "SNMP: Cannot create variable: inconsistent name",
        "SNMP: Unknown error status",
    };
    switch (status) {
    case -1:
        return "SNMP: General error";
    case -2:
        return "SNMP: Resource unavailable";
    case -3:
        return "SNMP: Internal error";
    case -4:
        return "SNMP: Unsupported function";
    case TimeoutStatus:
        return "SNMP: Request Timed Out";
    case -10:
        return "SNMP: Transport operation failed";
    case -20:
        return "SNMP: Invalid address";
    case -21:
        return "SNMP: Invalid PDU";
    case -22:
        return "SNMP: Invalid target";
    case -24:
        return "SNMP: Invalid request id";
    default:
        return status >= 0 && status <= 19 ? protocol[status] : "";
    }
}

/// The status of a failure the library reports with one of its own error numbers.
int statusOfLibraryError(int snmpErrno)
{
    switch (snmpErrno) {
    case SNMPERR_SUCCESS:
        return 0;
    case SNMPERR_TIMEOUT:
        return TimeoutStatus;
    case SNMPERR_MALLOC:
        return -2;
    case SNMPERR_BAD_ADDRESS:
        return -20;
    case SNMPERR_BAD_LOCPORT:
    case SNMPERR_NO_SOCKET:
    case SNMPERR_BAD_SENDTO:
    case SNMPERR_BAD_RECVFROM:
    case SNMPERR_TRANSPORT_NO_CONFIG:
    case SNMPERR_TRANSPORT_CONFIG_ERROR:
        return -10;
    case SNMPERR_TOO_LONG:
    case SNMPERR_V2_IN_V1:
    case SNMPERR_V1_IN_V2:
    case SNMPERR_BAD_REPEATERS:
    case SNMPERR_BAD_REPETITIONS:
    case SNMPERR_BAD_ASN1_BUILD:
    case SNMPERR_BAD_PARSE:
    case SNMPERR_ASN_PARSE_ERR:
    case SNMPERR_UNKNOWN_PDU:
        return -21;
    case SNMPERR_BAD_SESSION:
        return -22;
    default:
        return -1;
    }
}

/// The library's v3 state (the USM user table, the agents' engine times) is process-wide and the
/// library does not guard it: every library call of every session takes this lock. The calls are
/// short, as the wait for answers happens outside it, except a v3 session's first send, which
/// discovers the agent's engine id. Two threads sharing it merely under a read lock still lost
/// answers now and then.
std::mutex& libraryLock()
{
    static auto* lock = new std::mutex;
    return *lock;
}

/// The USM user table is keyed, as USM is, by the agent's engine id and the user name. Sessions
/// with the same key share one entry, which goes when the last of them closes.

struct UserUse {
    int sessions = 0;
};

using UserKey = std::pair<std::string, std::string>; ///< engine id, user name

std::map<UserKey, UserUse>& userUses()
{
    static auto* uses = new std::map<UserKey, UserUse>;
    return *uses;
}

/// Under the library lock; the name is not empty (the empty name finds the library's own user).
void removeUserEntry(const UserKey& key)
{
    if (usmUser* entry =
            usm_get_user(reinterpret_cast<const u_char*>(key.first.data()), key.first.size(), key.second.c_str())) {
        usm_remove_user(entry);
        usm_free_user(entry);
    }
}

/// Sends with the entries named `user` out of the table. The library discovers the agent's
/// engine id on a session's first send and makes the user entry then, but reuses any entry it
/// finds for that engine and name with the keys that entry holds: hiding them makes the entry
/// this session's own. The others go back, except one for the same agent, which the new one
/// replaces (an agent knows one secret per user: the latest session's pass phrases stand for
/// every session of that user to that agent). Returns the new entry's key (empty when none was
/// made). Under the library lock, so no other session sends or reads while its entry is out.
template <class Send> UserKey sendWithOwnUserEntry(const std::string& user, Send&& send)
{
    std::vector<usmUser*> hidden;
    for (usmUser* entry = usm_get_userList(); entry;) {
        usmUser* next = entry->next;
        if (entry->name && user == entry->name) {
            usm_remove_user(entry);
            hidden.push_back(entry);
        }
        entry = next;
    }
    send();
    usmUser* mine = nullptr;
    for (usmUser* entry = usm_get_userList(); entry && !mine; entry = entry->next)
        if (entry->name && user == entry->name && entry->engineIDLen > 0)
            mine = entry;
    for (usmUser* entry : hidden) {
        if (mine && entry->engineIDLen == mine->engineIDLen &&
            std::memcmp(entry->engineID, mine->engineID, mine->engineIDLen) == 0)
            usm_free_user(entry);
        else
            usm_add_user(entry);
    }
    if (!mine)
        return {};
    UserKey key{std::string(reinterpret_cast<const char*>(mine->engineID), mine->engineIDLen), user};
    ++userUses()[key].sessions;
    return key;
}

enum RequestType { Get, GetNext, GetBulk, Set };

using OidVector = std::vector<oid>;

/// Dotted decimal, with or without a leading '.'; no MIB names.
bool parseOid(const std::string& text, OidVector& out)
{
    out.clear();
    size_t at = !text.empty() && text[0] == '.' ? 1 : 0;
    if (at >= text.size())
        return false;
    while (at < text.size()) {
        unsigned long long value = 0;
        const size_t start = at;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
            value = value * 10 + static_cast<unsigned>(text[at] - '0');
            if (value > 0xFFFFFFFFULL)
                return false;
            ++at;
        }
        if (at == start || out.size() >= MAX_OID_LEN)
            return false;
        out.push_back(static_cast<oid>(value));
        if (at < text.size()) {
            if (text[at] != '.' || at + 1 == text.size())
                return false;
            ++at;
        }
    }
    return out.size() >= 2;
}

std::string oidText(const oid* name, size_t length)
{
    std::string text;
    for (size_t i = 0; i < length; ++i) {
        text += '.';
        text += std::to_string(name[i]);
    }
    return text;
}

Variant convert(const netsnmp_variable_list* var)
{
    switch (var->type) {
    case ASN_INTEGER:
        return Variant(static_cast<int32_t>(*var->val.integer));
    case ASN_OCTET_STR:
    case ASN_BIT_STR:
    case ASN_IPADDRESS:
    case ASN_OPAQUE:
        return Variant(std::string(reinterpret_cast<const char*>(var->val.string), var->val_len));
    case ASN_OBJECT_ID:
        return Variant(oidText(var->val.objid, var->val_len / sizeof(oid)));
    case ASN_COUNTER:
    case ASN_GAUGE:
    case ASN_TIMETICKS: {
        // Unsigned 32-bit counters keep their value: 4294967295 stays 4294967295.
        Variant value;
        value = static_cast<long long>(static_cast<uint32_t>(*var->val.integer));
        return value;
    }
    case ASN_COUNTER64: {
        // An unsigned 64-bit counter keeps its value: up to the int64 range as a number, above it
        // as its exact decimal text (no Variant type holds it as a number; reading it as int64
        // would make 18446744073709551615 a -1).
        const uint64_t counter =
            (static_cast<uint64_t>(var->val.counter64->high) << 32) | static_cast<uint32_t>(var->val.counter64->low);
        if (counter > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
            return Variant(std::to_string(counter));
        return Variant(static_cast<long long>(counter));
    }
    default:
        return Variant();
    }
}

std::string printable(const Variant& value)
{
    try {
        return static_cast<std::string>(value);
    } catch (const std::exception&) {
        return {};
    }
}

/// The report counters of USM and of unknown contexts, by the code each stands for.
int reportCode(const std::string& oidText)
{
    static const std::pair<const char*, int> table[] = {
        {".1.3.6.1.6.3.15.1.1.1.0", 5}, {".1.3.6.1.6.3.15.1.1.2.0", 6},  {".1.3.6.1.6.3.15.1.1.3.0", 7},
        {".1.3.6.1.6.3.15.1.1.4.0", 8}, {".1.3.6.1.6.3.15.1.1.5.0", 10}, {".1.3.6.1.6.3.15.1.1.6.0", 11},
        {".1.3.6.1.6.3.12.1.5.0", 9},
    };
    for (const auto& [text, code] : table)
        if (oidText == text)
            return code;
    return 0;
}

/// The library reports a USM report it received as an error number.
int reportCodeOfError(int snmpErrno, std::string& counterOid)
{
    switch (snmpErrno) {
    case SNMPERR_UNSUPPORTED_SEC_LEVEL:
        counterOid = ".1.3.6.1.6.3.15.1.1.1.0";
        return 5;
    case SNMPERR_NOT_IN_TIME_WINDOW:
        counterOid = ".1.3.6.1.6.3.15.1.1.2.0";
        return 6;
    case SNMPERR_UNKNOWN_USER_NAME:
        counterOid = ".1.3.6.1.6.3.15.1.1.3.0";
        return 7;
    case SNMPERR_UNKNOWN_ENG_ID:
        counterOid = ".1.3.6.1.6.3.15.1.1.4.0";
        return 8;
    case SNMPERR_AUTHENTICATION_FAILURE:
        counterOid = ".1.3.6.1.6.3.15.1.1.5.0";
        return 10;
    case SNMPERR_DECRYPTION_ERR:
        counterOid = ".1.3.6.1.6.3.15.1.1.6.0";
        return 11;
    default:
        return 0;
    }
}

struct AuthChoice {
    const oid* protocol;
    size_t length;
};

AuthChoice authOf(ProfileV3::AuthProto proto)
{
    switch (proto) {
    case ProfileV3::AuthProto::MD5:
        return {usmHMACMD5AuthProtocol, OID_LENGTH(usmHMACMD5AuthProtocol)};
    case ProfileV3::AuthProto::SHA1:
        return {usmHMACSHA1AuthProtocol, OID_LENGTH(usmHMACSHA1AuthProtocol)};
    case ProfileV3::AuthProto::SHA2_224:
        return {usmHMAC128SHA224AuthProtocol, OID_LENGTH(usmHMAC128SHA224AuthProtocol)};
    case ProfileV3::AuthProto::SHA2_256:
        return {usmHMAC192SHA256AuthProtocol, OID_LENGTH(usmHMAC192SHA256AuthProtocol)};
    case ProfileV3::AuthProto::SHA2_384:
        return {usmHMAC256SHA384AuthProtocol, OID_LENGTH(usmHMAC256SHA384AuthProtocol)};
    case ProfileV3::AuthProto::SHA2_512:
        return {usmHMAC384SHA512AuthProtocol, OID_LENGTH(usmHMAC384SHA512AuthProtocol)};
    default:
        return {usmNoAuthProtocol, OID_LENGTH(usmNoAuthProtocol)};
    }
}

AuthChoice privOf(ProfileV3::PrivProto proto)
{
    switch (proto) {
    case ProfileV3::PrivProto::AES128:
        return {usmAESPrivProtocol, OID_LENGTH(usmAESPrivProtocol)};
    case ProfileV3::PrivProto::AES192:
        return {usmAES192PrivProtocol, OID_LENGTH(usmAES192PrivProtocol)};
    case ProfileV3::PrivProto::AES256:
        return {usmAES256PrivProtocol, OID_LENGTH(usmAES256PrivProtocol)};
    default:
        return {usmNoPrivProtocol, OID_LENGTH(usmNoPrivProtocol)};
    }
}

using Bindings = std::vector<std::pair<OidVector, const Variant*>>; ///< a null value: a null binding

netsnmp_pdu* newPdu(int type, const Bindings& bindings)
{
    netsnmp_pdu* pdu = snmp_pdu_create(type == Get       ? SNMP_MSG_GET
                                       : type == GetNext ? SNMP_MSG_GETNEXT
                                       : type == GetBulk ? SNMP_MSG_GETBULK
                                                         : SNMP_MSG_SET);
    for (const auto& [name, value] : bindings) {
        if (!value) {
            snmp_add_null_var(pdu, name.data(), name.size());
        } else if (value->type() == Variant::Type::Int32) {
            const long number = static_cast<int32_t>(*value);
            snmp_pdu_add_variable(pdu, name.data(), name.size(), ASN_INTEGER, &number, sizeof(number));
        } else {
            const std::string text = static_cast<std::string>(*value);
            snmp_pdu_add_variable(pdu, name.data(), name.size(), ASN_OCTET_STR, text.data(), text.size());
        }
    }
    return pdu;
}

/// Writes go with the write community (v1 and v2c).
const std::string& writeCommunity(Profile& profile)
{
    return profile.version() == Profile::V1 ? static_cast<ProfileV1&>(profile).communityWrite
                                            : static_cast<ProfileV2&>(profile).communityWrite;
}

void setCommunity(netsnmp_pdu* pdu, const std::string& community)
{
    pdu->community = static_cast<u_char*>(std::malloc(community.size() + 1));
    std::memcpy(pdu->community, community.data(), community.size());
    pdu->community_len = community.size();
}

/// The time left to the deadline, or the library's own wait for a retry where that is shorter.
timeval shorterWait(std::chrono::microseconds left, const timeval& libraryWait, bool libraryBlocks)
{
    timeval wait{static_cast<time_t>(left.count() / 1000000), static_cast<suseconds_t>(left.count() % 1000000)};
    if (!libraryBlocks &&
        (libraryWait.tv_sec < wait.tv_sec || (libraryWait.tv_sec == wait.tv_sec && libraryWait.tv_usec < wait.tv_usec)))
        wait = libraryWait;
    return wait;
}

struct PduOwner {
    netsnmp_pdu* pdu = nullptr;
    ~PduOwner()
    {
        if (pdu)
            snmp_free_pdu(pdu);
    }
};

} // namespace

struct SessionAgentpp::Request {
    int type = Get;
    Bindings bindings;
    std::string firstOid; ///< named in messages
    std::string errorOid; ///< named in native errors
    int nonRepeaters = 0;
    int maxRepetitions = 0;
};

struct SessionAgentpp::Outcome {
    bool done = false;
    int status = STAT_SUCCESS;
    int snmpErrno = 0;
    netsnmp_pdu* response = nullptr;

    /// The library's callback for the one request in flight.
    int take(int operation, netsnmp_session* session, netsnmp_pdu* pdu)
    {
        if (done || operation == NETSNMP_CALLBACK_OP_RESEND)
            return 1;
        done = true;
        if (pdu && pdu->command == SNMP_MSG_REPORT) {
            // A report, delivered as a security error or as a message: its counter tells which.
            status = STAT_ERROR;
            snmpErrno = snmpv3_get_report_type(pdu);
        } else if (operation == NETSNMP_CALLBACK_OP_RECEIVED_MESSAGE && pdu) {
            response = snmp_clone_pdu(pdu);
        } else if (operation == NETSNMP_CALLBACK_OP_TIMED_OUT) {
            status = STAT_TIMEOUT;
        } else {
            status = STAT_ERROR;
            snmpErrno = session && session->s_snmp_errno != 0 ? session->s_snmp_errno : SNMPERR_GENERR;
        }
        return 1;
    }
};

SessionAgentpp::SessionAgentpp(std::shared_ptr<Profile> profile, std::shared_ptr<V3Engine> engine)
    : m_profile(std::move(profile)), m_engine(std::move(engine))
{
}

SessionAgentpp::~SessionAgentpp()
{
    close();
}

std::string SessionAgentpp::statusText(int status) const
{
    std::string text = statusMessage(status);
    if (status == TimeoutStatus)
        text += m_profile->version() == Profile::V3
                    ? " | Possible issues: wrong address, port, privacy settings or context"
                    : " | Possible issues: wrong address, port, or community password";
    return text;
}

void SessionAgentpp::open(const std::string& address)
{
    detail::ensureLibrary();
    if (m_profile->port == 0)
        m_resolver.generalError("Invalid port | port=0");
    const std::vector<Net::IpAddress> ips = Net::addressToMultipleIps(address);
    if (ips.empty())
        m_resolver.generalError(format("Address can not be resolved | address=%s", address.c_str()));
    const Net::IpAddress& ip = ips.front();
    const std::string peer =
        (ip.isV6() ? "udp6:[" + ip.toString() + "]" : "udp:" + ip.toString()) + ":" + std::to_string(m_profile->port);

    netsnmp_session settings;
    snmp_sess_init(&settings);
    std::string peerName = peer;
    settings.peername = peerName.data();
    settings.retries = m_profile->retries;
    settings.timeout = static_cast<long>(m_profile->timeout) * 1000;
    std::string community, user, context;
    int securityLevel = 1;
    switch (m_profile->version()) {
    case Profile::V1:
    case Profile::V2c: {
        const bool v1 = m_profile->version() == Profile::V1;
        community =
            v1 ? static_cast<ProfileV1&>(*m_profile).communityRead : static_cast<ProfileV2&>(*m_profile).communityRead;
        settings.version = v1 ? SNMP_VERSION_1 : SNMP_VERSION_2c;
        settings.community = reinterpret_cast<u_char*>(community.data());
        settings.community_len = community.size();
        break;
    }
    case Profile::V3: {
        auto& v3 = static_cast<ProfileV3&>(*m_profile);
        v3.checkSecurity();
        if (!m_engine)
            m_resolver.generalError("SNMP v3 needs the v3 engine");
        m_engine->bootNumber();
        user = v3.user;
        context = v3.context;
        settings.version = SNMP_VERSION_3;
        settings.securityModel = SNMP_SEC_MODEL_USM;
        settings.securityName = user.data();
        settings.securityNameLen = user.size();
        settings.contextName = context.data();
        settings.contextNameLen = context.size();
        const AuthChoice auth = authOf(v3.authProtocol);
        const AuthChoice priv = privOf(v3.privProtocol);
        securityLevel = v3.authProtocol == ProfileV3::AuthProto::None   ? 1
                        : v3.privProtocol != ProfileV3::PrivProto::None ? 3
                                                                        : 2;
        settings.securityLevel = securityLevel == 1   ? SNMP_SEC_LEVEL_NOAUTH
                                 : securityLevel == 2 ? SNMP_SEC_LEVEL_AUTHNOPRIV
                                                      : SNMP_SEC_LEVEL_AUTHPRIV;
        if (securityLevel >= 2) {
            settings.securityAuthProto = const_cast<oid*>(auth.protocol);
            settings.securityAuthProtoLen = auth.length;
            settings.securityAuthKeyLen = USM_AUTH_KU_LEN;
            if (generate_Ku(settings.securityAuthProto, static_cast<u_int>(settings.securityAuthProtoLen),
                            reinterpret_cast<const u_char*>(v3.authPassword.data()), v3.authPassword.size(),
                            settings.securityAuthKey, &settings.securityAuthKeyLen) != SNMPERR_SUCCESS)
                m_resolver.generalError("The authentication key can not be made from the pass phrase");
        }
        if (securityLevel == 3) {
            settings.securityPrivProto = const_cast<oid*>(priv.protocol);
            settings.securityPrivProtoLen = priv.length;
            settings.securityPrivKeyLen = USM_PRIV_KU_LEN;
            if (generate_Ku(settings.securityAuthProto, static_cast<u_int>(settings.securityAuthProtoLen),
                            reinterpret_cast<const u_char*>(v3.privacyPassword.data()), v3.privacyPassword.size(),
                            settings.securityPrivKey, &settings.securityPrivKeyLen) != SNMPERR_SUCCESS)
                m_resolver.generalError("The privacy key can not be made from the pass phrase");
        }
        break;
    }
    default:
        m_resolver.generalError("Unable to configure SNMP");
    }

    void* handle = nullptr;
    {
        std::unique_lock lock(libraryLock());
        handle = snmp_sess_open(&settings);
    }
    if (!handle) {
        int libraryErrno = 0, snmpErrno = 0;
        char* text = nullptr;
        snmp_error(&settings, &libraryErrno, &snmpErrno, &text);
        std::free(text);
        const int status = statusOfLibraryError(snmpErrno);
        m_resolver.nativeError("", status, "", statusText(status));
    }
    // The new session replaces an earlier one; a v3 user entry is made at the first request.
    close();
    m_session = handle;
    m_address = ip.toString();
    m_securityLevel = securityLevel;
    m_contextName = context;
}

void SessionAgentpp::close()
{
    if (m_session) {
        {
            std::unique_lock lock(libraryLock());
            snmp_sess_close(m_session);
        }
        m_session = nullptr;
    }
    m_contextName.clear();
    releaseUser();
}

void SessionAgentpp::releaseUser()
{
    if (!m_holdsUser)
        return;
    m_holdsUser = false;
    std::unique_lock lock(libraryLock());
    auto& uses = userUses();
    const UserKey key{m_userEngineId, m_userName};
    if (auto found = uses.find(key); found != uses.end() && --found->second.sessions <= 0) {
        removeUserEntry(key);
        uses.erase(found);
    }
}

void* SessionAgentpp::exchange(Request& request)
{
    for (int attempt = 0;; ++attempt) {
        Outcome outcome;
        roundTrip(request, outcome, attempt == 0);
        PduOwner owner{outcome.response};
        if (!isAnswer(request, outcome, attempt == 0)) {
            reopen();
            continue;
        }
        owner.pdu = nullptr;
        return outcome.response;
    }
}

void SessionAgentpp::roundTrip(const Request& request, Outcome& outcome, bool mayRetry)
{
    send(request, outcome);
    awaitAnswer(outcome, mayRetry);
    if (!outcome.done) {
        // Nothing will answer this request any more: drop the session with it, so no late
        // callback can reach the outcome, and start a fresh one for the next request.
        try {
            reopen();
        } catch (const std::exception&) {
        }
        outcome.status = STAT_TIMEOUT;
    }
}

void SessionAgentpp::send(const Request& request, Outcome& outcome)
{
    netsnmp_pdu* pdu = newPdu(request.type, request.bindings);
    if (request.type == GetBulk) {
        pdu->non_repeaters = request.nonRepeaters;
        pdu->max_repetitions = request.maxRepetitions;
    }
    if (request.type == Set && m_profile->version() != Profile::V3)
        setCommunity(pdu, writeCommunity(*m_profile));
    if (sendPdu(pdu, outcome) != 0)
        return;
    snmp_free_pdu(pdu);
    outcome.done = true;
    outcome.status = STAT_ERROR;
    int libraryErrno = 0;
    char* text = nullptr;
    snmp_sess_error(m_session, &libraryErrno, &outcome.snmpErrno, &text);
    std::free(text);
}

int SessionAgentpp::sendPdu(void* pdu, Outcome& outcome)
{
    const auto onAnswer = [](int operation, netsnmp_session* session, int, netsnmp_pdu* answer, void* magic) {
        return static_cast<Outcome*>(magic)->take(operation, session, answer);
    };
    const auto sendIt = [&] {
        return snmp_sess_async_send(m_session, static_cast<netsnmp_pdu*>(pdu), onAnswer, &outcome);
    };
    std::unique_lock lock(libraryLock());
    if (m_profile->version() != Profile::V3 || m_holdsUser || static_cast<ProfileV3&>(*m_profile).user.empty())
        return sendIt();
    int sent = 0;
    UserKey key = sendWithOwnUserEntry(static_cast<ProfileV3&>(*m_profile).user, [&] { sent = sendIt(); });
    m_holdsUser = !key.second.empty();
    m_userEngineId = std::move(key.first);
    m_userName = std::move(key.second);
    return sent;
}

void SessionAgentpp::awaitAnswer(Outcome& outcome, bool unreadableIsReport)
{
    // An agent that came back with a new engine id answers with an unknown-engine-id report
    // under that id, which the library cannot match to a user it knows: it drops the packet as
    // unreadable and waits out its time. Such a packet, while the request waits, is taken for that
    // report (once: the resend then finds the new id; another unreadable packet is ignored).
    const bool v3 = m_profile->version() == Profile::V3;
    netsnmp_session* const library = snmp_sess_session(m_session);
    // The library's own synchronous call can wait without end when an agent's report leaves
    // no request pending; this loop is bounded by the profile's timeouts.
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::milliseconds(m_profile->timeout * (m_profile->retries + 2) + 1000);
    while (!outcome.done) {
        int fdCount = 0;
        int block = 1;
        fd_set fds;
        FD_ZERO(&fds);
        timeval libraryWait{};
        snmp_sess_select_info(m_session, &fdCount, &fds, &libraryWait, &block);
        const auto left =
            std::chrono::duration_cast<std::chrono::microseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            break;
        timeval wait = shorterWait(left, libraryWait, block != 0);
        const int ready = ::select(fdCount, &fds, nullptr, nullptr, &wait);
        if (ready < 0 && errno != EINTR)
            break;
        std::unique_lock lock(libraryLock());
        if (ready > 0) {
            library->s_snmp_errno = 0;
            snmp_sess_read(m_session, &fds);
            if (!outcome.done && v3 && unreadableIsReport && library->s_snmp_errno == SNMPERR_BAD_PARSE) {
                outcome.done = true;
                outcome.status = STAT_ERROR;
                outcome.snmpErrno = SNMPERR_UNKNOWN_ENG_ID;
            }
        } else if (ready == 0)
            snmp_sess_timeout(m_session);
    }
}

bool SessionAgentpp::isAnswer(const Request& request, const Outcome& outcome, bool mayRetry) const
{
    if (outcome.status == STAT_TIMEOUT)
        failRequest(request, TimeoutStatus);
    if (outcome.status != STAT_SUCCESS || !outcome.response) {
        const int snmpErrno = outcome.snmpErrno != 0 ? outcome.snmpErrno : SNMPERR_GENERR;
        std::string counter;
        if (isRetriedReport(request, counter, reportCodeOfError(snmpErrno, counter), "", mayRetry))
            return false;
        failRequest(request, statusOfLibraryError(snmpErrno));
    }
    // Reports that reached us as responses carry the counter as their binding.
    for (netsnmp_variable_list* var = outcome.response->variables; var; var = var->next_variable) {
        const std::string name = oidText(var->name, var->name_length);
        const int code = reportCode(name);
        if (code == 0)
            break;
        if (isRetriedReport(request, name, code, printable(convert(var)), mayRetry))
            return false;
    }
    const long errorStatus = outcome.response->errstat;
    if (errorStatus == SNMP_ERR_NOSUCHNAME)
        m_resolver.protocolError(request.firstOid, request.firstOid, 1, "");
    if (errorStatus != SNMP_ERR_NOERROR)
        failRequest(request, static_cast<int>(errorStatus));
    return true;
}

bool SessionAgentpp::isRetriedReport(const Request& request, const std::string& counter, int code,
                                     const std::string& value, bool mayRetry) const
{
    // A stale time window or engine id: a fresh session learns them again, once.
    if ((code == 6 || code == 8) && mayRetry)
        return true;
    m_resolver.protocolError(request.firstOid, counter, code, value);
    return false;
}

void SessionAgentpp::failRequest(const Request& request, int status) const
{
    if (request.type == GetBulk)
        m_resolver.generalError("SNMP Session: value was not received");
    m_resolver.nativeError(request.errorOid, status, "", statusText(status));
}

void SessionAgentpp::reopen()
{
    const std::string address = m_address;
    close();
    open(address);
}

namespace {

void checkBinding(const ErrorResolver& resolver, const std::string& requested, const netsnmp_variable_list* var)
{
    if (var->type == SNMP_NOSUCHOBJECT || var->type == SNMP_NOSUCHINSTANCE)
        resolver.protocolError(requested, oidText(var->name, var->name_length), 1, "");
}

/// The one binding a get or get-next asked for; an answer without one names an invalid OID.
const netsnmp_variable_list* onlyBinding(const ErrorResolver& resolver, const netsnmp_pdu* response,
                                         const std::string& requested)
{
    const netsnmp_variable_list* var = response->variables;
    if (!var)
        resolver.invalidOidError(requested);
    checkBinding(resolver, requested, var);
    return var;
}

} // namespace

SessionAgentpp::Request SessionAgentpp::singleRequest(int type, const std::string& oid, const Variant* value) const
{
    if (!m_session)
        m_resolver.generalError("SNMP session is not opened");
    Request request;
    request.type = type;
    request.bindings.emplace_back(OidVector{}, value);
    if (!parseOid(oid, request.bindings.back().first))
        m_resolver.invalidOidError(oid);
    request.firstOid = request.errorOid = oid;
    return request;
}

void SessionAgentpp::get(const std::string& oidText_, Variant& value)
{
    value = Variant();
    Request request = singleRequest(Get, oidText_, nullptr);
    PduOwner response{static_cast<netsnmp_pdu*>(exchange(request))};
    value = convert(onlyBinding(m_resolver, response.pdu, oidText_));
}

void SessionAgentpp::getNext(const std::string& oidText_, std::string& nextOid, Variant& value)
{
    value = Variant();
    Request request = singleRequest(GetNext, oidText_, nullptr);
    PduOwner response{static_cast<netsnmp_pdu*>(exchange(request))};
    const netsnmp_variable_list* var = onlyBinding(m_resolver, response.pdu, oidText_);
    nextOid = oidText(var->name, var->name_length);
    value = convert(var);
}

void SessionAgentpp::getBulk(const std::vector<std::string>& oids, std::vector<Binding>& values, int32_t nonRepeaters,
                             int32_t maxRepetitions)
{
    if (!m_session)
        m_resolver.generalError("SNMP Session is not opened");
    Request request;
    request.type = GetBulk;
    for (const std::string& text : oids) {
        request.bindings.emplace_back(OidVector{}, nullptr);
        if (!parseOid(text, request.bindings.back().first))
            m_resolver.invalidOidError(text);
    }
    request.firstOid = request.errorOid = oids.empty() ? std::string() : oids.front();
    request.nonRepeaters = nonRepeaters;
    request.maxRepetitions = maxRepetitions;
    PduOwner response{static_cast<netsnmp_pdu*>(exchange(request))};
    for (const netsnmp_variable_list* var = response.pdu->variables; var; var = var->next_variable) {
        checkBinding(m_resolver, request.firstOid, var);
        values.emplace_back(oidText(var->name, var->name_length), convert(var));
    }
}

void SessionAgentpp::set(const std::vector<Binding>& values)
{
    if (!m_session)
        m_resolver.generalError("SNMP session is not opened");
    Request request;
    request.type = Set;
    for (const auto& [text, value] : values) {
        if (value.type() != Variant::Type::Int32 && value.type() != Variant::Type::String)
            m_resolver.generalError(
                format("%s: Value of the variant type %d not supported", text.c_str(), static_cast<int>(value.type())));
        request.bindings.emplace_back(OidVector{}, &value);
        if (!parseOid(text, request.bindings.back().first))
            m_resolver.invalidOidError(text);
    }
    request.firstOid = values.empty() ? std::string() : values.front().first;
    request.errorOid = "Multiple OIDs";
    PduOwner response{static_cast<netsnmp_pdu*>(exchange(request))};
    if (response.pdu->variables)
        checkBinding(m_resolver, request.firstOid, response.pdu->variables);
}

void SessionAgentpp::set(const std::string& oid, int32_t value)
{
    setOne(oid, Variant(value));
}

void SessionAgentpp::set(const std::string& oid, const std::string& value)
{
    setOne(oid, Variant(value));
}

void SessionAgentpp::setOne(const std::string& oid, const Variant& value)
{
    Request request = singleRequest(Set, oid, &value);
    PduOwner response{static_cast<netsnmp_pdu*>(exchange(request))};
}

} // namespace Vorn::Snmp
