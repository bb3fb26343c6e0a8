/*
 * Reads and writes whole files through IO::FileStream, after cutting each path at its first NUL.
 * The wide variants convert by hand between UTF-16 code units and little-endian byte pairs.
 * loadWide takes byte 2i as the low byte and 2i+1 as the high byte, and saveWide splits each unit
 * the same way.
 */
#include <Vorn/Data/FileReader.h>
#include <Vorn/Exception.h>
#include <Vorn/Format.h>
#include <Vorn/IO/FileStream.h>

namespace Vorn::Data {

namespace {

std::string untilNul(std::string_view path)
{
    // When there is no NUL, find returns npos and the whole path is kept.
    return std::string(path.substr(0, path.find('\0')));
}

std::string readAll(const std::string& path)
{
    IO::FileStream stream(path, IO::FileStream::In);
    return stream.toString();
}

void writeAll(const std::string& path, const void* data, size_t size)
{
    // Trunc makes a shorter save leave no tail of the old content.
    IO::FileStream stream(path, IO::FileStream::Out | IO::FileStream::Trunc);
    stream.write(data, size);
    stream.flush();
}

} // namespace

std::string FileReader::load(const std::string& path)
{
    return readAll(untilNul(path));
}

std::u16string FileReader::loadWide(std::string_view path)
{
    const std::string name = untilNul(path);
    // The count checked is the count read, so a file that changes meanwhile cannot leave a gap.
    const std::string bytes = readAll(name);
    // The check comes before any conversion, so an odd size yields no partial text.
    if (bytes.size() % 2 != 0) {
        throw GenericException(
            format("File \"%s\" can not be loaded into wide string. | error=Size does not match size of wide char",
                   name.c_str()));
    }
    std::u16string text(bytes.size() / 2, u'\0');
    for (size_t i = 0; i < text.size(); ++i) {
        // For example, the bytes 0x41 0x00 give the unit 0x0041, u'A'. The casts to unsigned char
        // keep bytes above 0x7F from sign-extending into the high byte.
        text[i] = static_cast<char16_t>(static_cast<unsigned char>(bytes[2 * i]) |
                                        (static_cast<unsigned char>(bytes[2 * i + 1]) << 8));
    }
    return text;
}

void FileReader::save(const std::string& path, const std::string& data)
{
    writeAll(untilNul(path), data.data(), data.size());
}

void FileReader::saveWide(std::string_view path, const std::u16string& text)
{
    std::string bytes;
    // Each unit becomes exactly two bytes, so the size is known up front.
    bytes.reserve(text.size() * 2);
    for (char16_t unit : text) {
        bytes += static_cast<char>(unit & 0xFF);
        bytes += static_cast<char>(unit >> 8);
    }
    writeAll(untilNul(path), bytes.data(), bytes.size());
}

} // namespace Vorn::Data
