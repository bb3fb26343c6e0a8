/*
 * Gives an HTTP response its status line and its conversions to JSON, from a DTO and to and from a
 * stream. Standard reason phrases come from a text table that is parsed into a map on first use.
 * clear, setStatusCode and standardReasonPhrase all read from that map. standardReasonPhrase
 * returns references into the map, or to a static empty string, so a returned phrase never
 * dangles. Writing to a stream and reading from one are handed to Writer and Reader.
 */
#include <unordered_map>
#include <Vorn/Data/CsvReader.h>
#include <Vorn/IO/MemoryStream.h>
#include <Vorn/Json/Object.h>
#include <Vorn/Net/Http/Reader.h>
#include <Vorn/Net/Http/Response.h>
#include <Vorn/Net/Http/Writer.h>
#include <Vorn/Variant.h>

namespace Vorn::Net::Http {

namespace {

// Each line is one row of two columns, the numeric code and its phrase, as reasonPhrases reads
// them back.
const char* const kReasonPhrases = "100;Continue\n"
                                   "101;Switching Protocols\n"
                                   "200;OK\n"
                                   "201;Created\n"
                                   "202;Accepted\n"
                                   "203;Non-Authoritative Information\n"
                                   "204;No Content\n"
                                   "205;Reset Content\n"
                                   "206;Partial Content\n"
                                   "300;Multiple Choices\n"
                                   "301;Moved Permanently\n"
                                   "302;Found\n"
                                   "303;See Other\n"
                                   "304;Not Modified\n"
                                   "305;Use Proxy\n"
                                   "307;Temporary Redirect\n"
                                   "400;Bad Request\n"
                                   "401;Unauthorized\n"
                                   "402;Payment Required\n"
                                   "403;Forbidden\n"
                                   "404;Not Found\n"
                                   "405;Method Not Allowed\n"
                                   "406;Not Acceptable\n"
                                   "407;Proxy Authentication Required\n"
                                   "408;Request Time-out\n"
                                   "409;Conflict\n"
                                   "410;Gone\n"
                                   "411;Length Required\n"
                                   "412;Precondition Failed\n"
                                   "413;Request Entity Too Large\n"
                                   "414;Request-URI Too Large\n"
                                   "415;Unsupported Media Type\n"
                                   "416;Requested range not satisfiable\n"
                                   "417;Expectation Failed\n"
                                   "418;I'm a teapot\n"
                                   "422;Unprocessable Entity(WebDAV)\n"
                                   "423;Locked(WebDAV)\n"
                                   "424;Failed Dependency(WebDAV)\n"
                                   "425;Unordered Collection\n"
                                   "426;Upgrade Required\n"
                                   "444;No Response\n"
                                   "449;Retry With\n"
                                   "450;Blocked by Windows Parental Controls\n"
                                   "499;Client Closed Request\n"
                                   "500;Internal Server Error\n"
                                   "501;Not Implemented\n"
                                   "502;Bad Gateway\n"
                                   "503;Service Unavailable\n"
                                   "504;Gateway Time-out\n"
                                   "505;HTTP Version not supported\n"
                                   "506;Variant Also Negotiates\n"
                                   "507;Insufficient Storage (WebDAV)\n"
                                   "509;Bandwidth Limit Exceeded (Apache)\n"
                                   "510;Not Extended";

// The lambda builds the map on the first call, and every later call shares it; C++ runs the
// initialisation of a local static once, even when first callers race.
const std::unordered_map<int, std::string>& reasonPhrases()
{
    static const std::unordered_map<int, std::string> table = [] {
        Vorn::IO::MemoryStream text(kReasonPhrases);
        Vorn::Data::CsvReader::Rows rows;
        Vorn::Data::CsvReader().read(text, rows);
        std::unordered_map<int, std::string> phrases;
        for (const auto& row : rows) {
            // row.at throws std::out_of_range for a row with fewer than two columns, and stoi
            // throws on a code that is not numeric, so a bad table fails the first lookup. emplace
            // keeps the first phrase if a code appears twice.
            phrases.emplace(std::stoi(row.at(0)), row.at(1));
        }
        return phrases;
    }();
    return table;
}

} // namespace

Response::Response()
{
    // Sets the initial state through clear, so a new response and a cleared one start out
    // identical.
    clear();
}

Response& Response::clear()
{
    Message::clear();
    m_statusCode = 200;
    // Looked up once: every request of a connection clears its response.
    static const std::string& kOk = standardReasonPhrase(200);
    m_reasonPhrase = kOk;
    return *this;
}

bool Response::isBodyless(const std::string& requestMethod, int statusCode)
{
    // Example: ("GET", 204) and ("HEAD", 200) give true; ("GET", 200) and ("GET", 99) give false.
    // The method is compared case-sensitively, so "head" does not count.
    return requestMethod == "HEAD" || (statusCode >= 100 && statusCode < 200) || statusCode == 204 || statusCode == 304;
}

const std::string& Response::standardReasonPhrase(int code)
{
    // Unknown codes get this static empty string rather than a temporary, so the returned
    // reference is valid for every code.
    static const std::string kNone;
    const auto& table = reasonPhrases();
    auto found = table.find(code);
    return found != table.end() ? found->second : kNone;
}

Response& Response::setStatusCode(int code, bool setReasonPhrase)
{
    // Without setReasonPhrase the previous phrase stays. For example, setStatusCode(404, false)
    // after clear() is written as "404 OK" unless setReasonPhrase follows.
    m_statusCode = code;
    if (setReasonPhrase) {
        m_reasonPhrase = standardReasonPhrase(code);
    }
    return *this;
}

Response& Response::setReasonPhrase(const std::string& phrase)
{
    m_reasonPhrase = phrase;
    return *this;
}

std::string Response::toJson() const
{
    Vorn::Json::Object json;
    json.add("protocol", versionText());
    json.add("statusCode", m_statusCode);
    json.add("reasonPhrase", m_reasonPhrase);
    json.addJson("headers", m_headers.toJson());
    return json.toJson();
}

void Response::fromDto(const Vorn::Variant& dto)
{
    // Each field is replaced only when the DTO holds it, and absent ones keep their current
    // values. A caller that wants defaults for the missing fields clears first.
    if (dto.contains("statusCode")) {
        m_statusCode = static_cast<int>(dto["statusCode"]);
    }
    if (dto.contains("protocol")) {
        m_version.set(static_cast<std::string>(dto["protocol"]), '.', '-');
    }
    if (dto.contains("reasonPhrase")) {
        m_reasonPhrase = static_cast<std::string>(dto["reasonPhrase"]);
    }
    // Unlike the fields above, the headers are handed over whether or not the DTO has a "headers"
    // key; Headers::fromDto decides what an absent entry means.
    m_headers.fromDto(dto["headers"]);
}

void Response::toStream(Vorn::IO::IStream& out) const
{
    // The response is written exactly as held, with no headers added or recomputed.
    Writer::writeResponse(out, *this);
}

void Response::fromStream(std::shared_ptr<Vorn::IO::IStream> in)
{
    Reader().readResponse(std::move(in), *this);
}

} // namespace Vorn::Net::Http
