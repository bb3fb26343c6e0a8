#pragma once

#include <string>
#include <unordered_map>
#include <Vorn/Export.h>

namespace Vorn::Net::Mime {

/// File extensions (lower case, no dot) to MIME types and back. Filled once, then read only.
class VORN_API MimeTypes {
public:
    static const std::string JSON;
    static const std::string OCTET_STREAM;

    MimeTypes();

    /// The type of the extension, compared exactly; the empty string when unknown.
    const std::string& byExtension(const std::string& extension) const;
    /// One extension of the type (the first the table walk meets); the empty string when unknown.
    const std::string& extensionByMimeType(const std::string& mimeType) const;

private:
    std::unordered_map<std::string, std::string> m_byExtension;
    std::unordered_map<std::string, std::string> m_byMimeType;
    std::string m_empty;
};

} // namespace Vorn::Net::Mime
