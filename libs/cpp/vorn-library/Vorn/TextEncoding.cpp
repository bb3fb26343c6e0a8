/*
 * Converts text between charsets and prepares Unicode text for display. transliterate looks up
 * both code pages' charset names and runs two iconv passes through UTF-32LE. Each pass uses a
 * Converter that owns its descriptor and writes a replacement for refused input instead of
 * stopping. The ensureUtf8 overloads return UTF-8 input unchanged and otherwise convert it, one
 * through transliterate and one through Boost.Locale. reorderStringForDisplay normalises first,
 * with an ICU-backed locale built once, then lets FriBidi reorder the code points.
 */
#include <Vorn/Encoding/CodePageMap.h>
#include <Vorn/ErrorMap.h>
#include <Vorn/Exception.h>
#include <Vorn/Format.h>
#include <Vorn/TextEncoding.h>
#include <Vorn/Utf8.h>

#include <boost/locale/conversion.hpp>
#include <boost/locale/encoding.hpp>
#include <boost/locale/encoding_errors.hpp>
#include <boost/locale/generator.hpp>
#include <boost/locale/localization_backend.hpp>
#include <fribidi.h>

#include <cerrno>
#include <iconv.h>
#include <vector>

namespace Vorn {

namespace {

constexpr uint32_t ErrorInvalidParameter = 87;

// %.100s puts at most the first 100 bytes of the text into the message, however long the input is.
[[noreturn]] void throwConversion(const std::string& text, int from, int to, uint32_t error)
{
    throw GenericException(
        format("Cannot convert string. Source encoding: %d, output encoding: %d. (error=%d): %.100s.", from, to,
               static_cast<int>(error), text.c_str()));
}

/// One iconv conversion descriptor.
class Converter {
public:
    // iconv_open reports failure as (iconv_t)-1. valid() tests for that, and the destructor closes
    // only a real descriptor, so callers check valid() before convert.
    Converter(const char* to, const char* from) : m_cd(iconv_open(to, from)) {}
    ~Converter()
    {
        if (valid())
            iconv_close(m_cd);
    }
    Converter(const Converter&) = delete;
    Converter& operator=(const Converter&) = delete;

    bool valid() const { return m_cd != reinterpret_cast<iconv_t>(-1); }

    /// Converts all of `input`. On a sequence the conversion refuses (invalid or incomplete input,
    /// or a character the target lacks), `replacement` is written and `skip` input bytes are
    /// passed over. False, with errno set, for any other failure.
    bool convert(const std::string& input, size_t skip, const std::string& replacement, std::string& output)
    {
        output.clear();
        // Four output bytes per input byte plus slack usually fits in one pass. When it does not,
        // iconv stops with E2BIG, the part written is appended, and the loop goes on with the
        // buffer empty again.
        std::vector<char> buffer(input.size() * 4 + 16);
        char* in = const_cast<char*>(input.data());
        size_t inLeft = input.size();
        bool flushing = false;
        while (true) {
            char* out = buffer.data();
            size_t outLeft = buffer.size();
            const size_t result =
                flushing ? iconv(m_cd, nullptr, nullptr, &out, &outLeft) : iconv(m_cd, &in, &inLeft, &out, &outLeft);
            output.append(buffer.data(), buffer.size() - outLeft);
            if (result != static_cast<size_t>(-1)) {
                if (flushing)
                    return true;
                flushing = true; // write the shift sequence that returns to the initial state
                continue;
            }
            if (errno == E2BIG)
                continue;
            if (errno != EILSEQ && errno != EINVAL)
                return false;
            output += replacement;
            // min keeps the skip within what is left: an incomplete sequence at the end (EINVAL)
            // may be shorter than skip, so the rest is dropped and the next pass reaches the
            // flush.
            const size_t step = std::min(skip, inLeft);
            in += step;
            inLeft -= step;
        }
    }

private:
    iconv_t m_cd;
};

// Every character is four bytes here, so skipping 4 bytes on the encoder side passes over exactly
// one refused character.
constexpr const char* Pivot = "UTF-32LE";

const std::locale& icuLocale()
{
    // Built on first use as a function-local static, with the ICU backend chosen by name rather
    // than whatever the global default is.
    static const std::locale locale = [] {
        boost::locale::localization_backend_manager manager = boost::locale::localization_backend_manager::global();
        manager.select("icu");
        boost::locale::generator generator(manager);
        return generator("en_US.UTF-8");
    }();
    return locale;
}

} // namespace

std::string transliterate(const std::string& text, int fromCodePage, int toCodePage)
{
    if (text.empty())
        return {};
    const char* from = Encoding::CodePageMap::charsetName(fromCodePage);
    const char* to = Encoding::CodePageMap::charsetName(toCodePage);
    if (from == nullptr || to == nullptr)
        throwConversion(text, fromCodePage, toCodePage, ErrorInvalidParameter);

    // Two steps through UTF-32, so that an invalid source byte (U+FFFD) and a character the target
    // lacks ("?") can be told apart: iconv reports both the same way.
    Converter decoder(Pivot, from);
    Converter encoder(to, Pivot);
    // errno still holds iconv_open's error, which ErrorMap::toWindows turns into the number the
    // exception shows.
    if (!decoder.valid() || !encoder.valid())
        throwConversion(text, fromCodePage, toCodePage, ErrorMap::toWindows(errno));
    std::string codePoints;
    // Invalid source bytes are skipped one at a time, and each becomes the four-byte replacement
    // in the pivot.
    if (!decoder.convert(text, 1, std::string("\xFD\xFF\0\0", 4), codePoints))
        throwConversion(text, fromCodePage, toCodePage, ErrorMap::toWindows(errno));
    std::string question;
    {
        // A descriptor of its own turns the pivot question mark into the target's bytes, so the
        // main encoder's state is left untouched.
        Converter questionEncoder(to, Pivot);
        if (!questionEncoder.convert(std::string("?\0\0\0", 4), 4, std::string(), question))
            throwConversion(text, fromCodePage, toCodePage, ErrorMap::toWindows(errno));
    }
    std::string result;
    // Each refused pivot character is skipped whole (4 bytes) and replaced by the converted
    // question mark.
    if (!encoder.convert(codePoints, 4, question, result))
        throwConversion(text, fromCodePage, toCodePage, ErrorMap::toWindows(errno));
    return result;
}

std::string ensureUtf8(const std::string& text, int codePage)
{
    if (isUtf8(text))
        return text;
    return transliterate(text, codePage, 65001);
}

std::string ensureUtf8(const std::string& text, Encoding::IanaCharset charset)
{
    if (isUtf8(text))
        return text;
    const std::string name = Encoding::getIanaCharsetName(charset);
    // iconv reads an empty name as the locale's own charset; an unlisted number names none.
    if (name.empty())
        throw boost::locale::conv::invalid_charset_error(name);
    // With the skip method, bytes that do not convert are dropped rather than thrown on.
    return boost::locale::conv::to_utf<char>(text, name, boost::locale::conv::skip);
}

std::string normalizeString(const std::string& text)
{
    if (!isUtf8(text))
        throw GenericException(format("NormalizeString failed | text=%s", text.c_str()));
    if (text.empty())
        return {};
    return boost::locale::normalize(text, boost::locale::norm_nfc, icuLocale());
}

std::string reorderStringForDisplay(const std::string& text)
{
    const std::string normal = normalizeString(text);
    if (normal.empty())
        return {};
    // UTF-8 gives at most one code point per byte, so the byte count bounds the code points.
    std::vector<FriBidiChar> logical(normal.size() + 1);
    const FriBidiStrIndex length = fribidi_charset_to_unicode(
        FRIBIDI_CHAR_SET_UTF8, normal.data(), static_cast<FriBidiStrIndex>(normal.size()), logical.data());
    std::vector<FriBidiChar> visual(static_cast<size_t>(length) + 1);
    FriBidiParType direction = FRIBIDI_PAR_LTR;
    if (!fribidi_log2vis(logical.data(), length, &direction, visual.data(), nullptr, nullptr, nullptr))
        throw GenericException(format("Bidirectional reordering failed | text=%s", text.c_str()));
    // Four bytes per code point is the UTF-8 maximum, plus one spare byte. The byte count
    // returned, not a terminator, sets the length.
    std::vector<char> out(4 * static_cast<size_t>(length) + 1, '\0');
    const FriBidiStrIndex bytes = fribidi_unicode_to_charset(FRIBIDI_CHAR_SET_UTF8, visual.data(), length, out.data());
    return std::string(out.data(), static_cast<size_t>(bytes));
}

} // namespace Vorn
