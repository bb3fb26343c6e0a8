/*
 * Maps Windows code-page numbers to iconv charset names and back through one fixed table searched
 * in order, and reads the charset of a locale from the C library. Code page 0 is not in the table:
 * charsetName answers it through systemCharset, which reads the environment's LC_CTYPE on first
 * use and keeps it for the life of the process. Every returned name is a string literal or that
 * static string, so the pointers stay valid.
 */
#include <Vorn/Encoding/CodePageMap.h>
#include <Vorn/Strings.h>

#include <langinfo.h>
#include <locale.h>

namespace Vorn::Encoding {

namespace {

struct Entry {
    int codePage;
    const char* charset;
};

// Names are stored in upper case so that codePageOf can match any letter case: "windows-1252"
// becomes "WINDOWS-1252" and gives 1252.
constexpr Entry codePages[] = {
    {65001, "UTF-8"},       {1200, "UTF-16LE"},     {1201, "UTF-16BE"},     {1250, "WINDOWS-1250"},
    {1251, "WINDOWS-1251"}, {1252, "WINDOWS-1252"}, {1253, "WINDOWS-1253"}, {1254, "WINDOWS-1254"},
    {1255, "WINDOWS-1255"}, {1256, "WINDOWS-1256"}, {1257, "WINDOWS-1257"}, {1258, "WINDOWS-1258"},
    {437, "CP437"},         {850, "CP850"},         {852, "CP852"},         {866, "CP866"},
    {874, "CP874"},         {932, "CP932"},         {936, "CP936"},         {949, "CP949"},
    {950, "BIG5"},          {20127, "ASCII"},       {20866, "KOI8-R"},      {21866, "KOI8-U"},
    {28591, "ISO-8859-1"},  {28592, "ISO-8859-2"},  {28593, "ISO-8859-3"},  {28594, "ISO-8859-4"},
    {28595, "ISO-8859-5"},  {28596, "ISO-8859-6"},  {28597, "ISO-8859-7"},  {28598, "ISO-8859-8"},
    {28599, "ISO-8859-9"},  {28603, "ISO-8859-13"}, {28605, "ISO-8859-15"}, {51932, "EUC-JP"},
    {51949, "EUC-KR"},      {54936, "GB18030"},     {10000, "MACINTOSH"},
};

} // namespace

const char* CodePageMap::charsetName(int codePage)
{
    // Handled before the table search, since 0 has no entry of its own.
    if (codePage == 0)
        return systemCharset().c_str();
    for (const Entry& entry : codePages) {
        if (entry.codePage == codePage)
            return entry.charset;
    }
    return nullptr;
}

int CodePageMap::codePageOf(const std::string& charset)
{
    const std::string upper = toUpper(charset);
    for (const Entry& entry : codePages) {
        if (upper == entry.charset)
            return entry.codePage;
    }
    return 0;
}

std::string CodePageMap::localeCharset(const char* localeName)
{
    // A zero base makes a fresh locale object; "" takes LC_CTYPE from the environment, and an
    // unknown name yields a zero locale_t.
    locale_t locale = newlocale(LC_CTYPE_MASK, localeName, static_cast<locale_t>(0));
    if (locale == static_cast<locale_t>(0))
        return {};
    // Copied before freelocale, because the text nl_langinfo_l returns may not outlive the locale.
    std::string charset = nl_langinfo_l(CODESET, locale);
    freelocale(locale);
    // "ANSI_X3.4-1968" is the glibc name of the C locale's ASCII.
    if (charset == "ANSI_X3.4-1968" || charset.empty())
        return "UTF-8";
    return charset;
}

const std::string& CodePageMap::systemCharset()
{
    // A function-local static is initialised once, even under concurrent first calls; later
    // changes to the environment are not seen.
    static const std::string charset = [] {
        std::string name = localeCharset("");
        return name.empty() ? std::string("UTF-8") : name;
    }();
    return charset;
}

} // namespace Vorn::Encoding
