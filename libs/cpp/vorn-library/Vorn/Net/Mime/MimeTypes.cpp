/*
 * Maps file extensions to MIME type strings through a fixed table built in the constructor, and
 * derives the reverse map from that table. Both lookups are exact and case-sensitive; no key is
 * normalised here. They return references into the maps or to the empty member string, so a
 * returned reference stays valid only while the MimeTypes object lives.
 */
#include <Vorn/Net/Mime/MimeTypes.h>

namespace Vorn::Net::Mime {

// Defined at namespace scope so the constructor's table can reuse them for "json" and "exe".
const std::string MimeTypes::JSON = "application/json";
const std::string MimeTypes::OCTET_STREAM = "application/octet-stream";

MimeTypes::MimeTypes()
    : m_byExtension{
          {"gif", "image/gif"},
          {"jpg", "image/jpeg"},
          {"jpeg", "image/jpeg"},
          {"jfif", "image/jpeg"},
          {"jpe", "image/jpeg"},
          {"png", "image/png"},
          {"bmp", "image/bmp"},
          {"tif", "image/tiff"},
          {"tiff", "image/tiff"},
          {"ai", "application/postscript"},
          {"doc", "application/msword"},
          {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
          {"xls", "application/vnd.ms-excel"},
          {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
          {"ppt", "application/vnd.ms-powerpoint"},
          {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
          {"pptm", "application/vnd.ms-powerpoint"},
          {"rtf", "application/rtf"},
          {"pdf", "application/pdf"},
          {"ps", "application/postscript"},
          {"eps", "application/postscript"},
          {"txt", "text/plain"},
          {"xml", "text/xml"},
          {"html", "text/html"},
          {"htm", "text/html"},
          {"zip", "application/zip"},
          {"exe", OCTET_STREAM},
          {"rar", "application/x-rar-compressed"},
          {"mp3", "audio/mpeg"},
          {"wmv", "video/x-ms-wmv"},
          {"avi", "video/x-msvideo"},
          {"wma", "video/x-ms-wma"},
          {"mpeg", "video/mpeg"},
          {"mpg", "video/mpeg"},
          {"asf", "video/x-ms-asf"},
          {"csv", "csv/text"},
          {"ogv", "video/ogg"},
          {"odt", "application/vnd.oasis.opendocument.text"},
          {"ods", "application/vnd.oasis.opendocument.spreadsheet"},
          {"odp", "application/vnd.oasis.opendocument.presentation"},
          {"ico", "image/vnd.microsoft.icon"},
          {"css", "text/css"},
          {"js", "application/javascript"},
          {"json", JSON},
      }
{
    // emplace never replaces an entry, and unordered_map iteration order is unspecified. So which
    // of jpg, jpeg, jfif or jpe is kept for image/jpeg is not fixed by the order written above.
    for (const auto& [extension, mimeType] : m_byExtension) {
        m_byMimeType.emplace(mimeType, extension); // the first extension met stays
    }
}

const std::string& MimeTypes::byExtension(const std::string& extension) const
{
    const auto it = m_byExtension.find(extension);
    // Returns the member m_empty rather than a temporary so the reference stays valid:
    // byExtension("JPG") finds nothing and gives the empty string.
    return it == m_byExtension.end() ? m_empty : it->second;
}

const std::string& MimeTypes::extensionByMimeType(const std::string& mimeType) const
{
    const auto it = m_byMimeType.find(mimeType);
    // Types that several extensions share, such as application/postscript, give back only the
    // single extension stored for them.
    return it == m_byMimeType.end() ? m_empty : it->second;
}

} // namespace Vorn::Net::Mime
