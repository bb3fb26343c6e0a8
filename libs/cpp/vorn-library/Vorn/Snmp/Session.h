#pragma once

#include <string>
#include <utility>
#include <vector>
#include <Vorn/Export.h>
#include <Vorn/Variant.h>

namespace Vorn::Snmp {

/// A plug-in's handle to one SNMP agent: open it on an address, then read and write values
/// synchronously. OIDs are dotted decimal texts, with or without a leading ".". Every failure
/// is a Vorn::Snmp::Exception. One thread at a time.
class VORN_API Session {
public:
    using Binding = std::pair<std::string, Variant>;

    virtual ~Session();
    virtual void open(const std::string& address) = 0;
    virtual void close() = 0;
    virtual bool isOpen() = 0;
    /// Several values in one request: int32 values as INTEGER, strings as OCTET STRING.
    virtual void set(const std::vector<Binding>& values) = 0;
    virtual void set(const std::string& oid, int32_t value) = 0;
    virtual void set(const std::string& oid, const std::string& value) = 0;
    virtual void getNext(const std::string& oid, std::string& nextOid, Variant& value) = 0;
    virtual void get(const std::string& oid, Variant& value) = 0;
    /// Appends the answers to `values` (which is not emptied first).
    virtual void getBulk(const std::vector<std::string>& oids, std::vector<Binding>& values, int32_t nonRepeaters,
                         int32_t maxRepetitions) = 0;
    virtual void getBulk(const std::vector<std::string>& oids, std::vector<Binding>& values);

    void open(const wchar_t* address);
    void set(const char* oid, const char* value) { set(std::string(oid), std::string(value)); }
    void set(const char* oid, int value) { set(std::string(oid), static_cast<int32_t>(value)); }
    void get(const char* oid, Variant& value) { get(std::string(oid), value); }
};

} // namespace Vorn::Snmp
