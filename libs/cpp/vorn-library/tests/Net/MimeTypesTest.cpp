/*
 * Tests the built-in MIME table in both directions, extension to type and type to extension,
 * including the round trip for types that have several extensions.
 */
#include <gtest/gtest.h>
#include <Vorn/Net/Mime/MimeTypes.h>

using Vorn::Net::Mime::MimeTypes;

TEST(MimeTypesTest, LooksUpByExtension)
{
    const MimeTypes types;
    struct Case {
        const char* extension;
        const char* type;
    };
    // Lookup is exact: a leading dot, a different case, an empty extension or an unknown one gives
    // an empty string rather than a default type.
    for (const Case& c : {Case{"gif", "image/gif"},
                          {"exe", "application/octet-stream"},
                          {"json", "application/json"},
                          {"csv", "csv/text"},
                          {"wma", "video/x-ms-wma"},
                          {"jfif", "image/jpeg"},
                          {".gif", ""},
                          {"GIF", ""},
                          {"", ""},
                          {"unknown", ""}}) {
        SCOPED_TRACE(c.extension);
        EXPECT_EQ(types.byExtension(c.extension), c.type);
    }
    EXPECT_EQ(MimeTypes::JSON, "application/json");
    EXPECT_EQ(MimeTypes::OCTET_STREAM, "application/octet-stream");
}

TEST(MimeTypesTest, LooksUpExtensionByType)
{
    const MimeTypes types;
    struct Case {
        const char* type;
        const char* extension;
    };
    // Types are matched case-sensitively as well, so an unknown type and an upper-case known one
    // both give an empty extension.
    for (const Case& c : {Case{"application/pdf", "pdf"},
                          {"text/plain", "txt"},
                          {"application/zip", "zip"},
                          {"application/x-unknown", ""},
                          {"TEXT/PLAIN", ""}}) {
        SCOPED_TRACE(c.type);
        EXPECT_EQ(types.extensionByMimeType(c.type), c.extension);
    }
    // A shared type gives one of its extensions, and that extension maps back to it.
    for (const char* shared : {"image/jpeg", "text/html", "video/mpeg", "application/postscript"}) {
        SCOPED_TRACE(shared);
        EXPECT_EQ(types.byExtension(types.extensionByMimeType(shared)), shared);
    }
}
