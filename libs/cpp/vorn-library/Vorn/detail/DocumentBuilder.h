#pragma once

// The reader's side of a parsed document's blocks (internal).

#include <Vorn/Variant.h>

#include <cstddef>
#include <string>

namespace Vorn {

/// Gives the reader the document its blocks are made in, and hands the finished one to the root
/// value, which from then on counts the references to all of its blocks. A document that is not
/// finished (the text was refused) is released whole when the builder goes; the values still
/// referring to it must be gone by then.
class DocumentBuilder {
public:
    explicit DocumentBuilder(std::size_t textSize) noexcept : m_textSize(textSize) {}
    DocumentBuilder(const DocumentBuilder&) = delete;
    DocumentBuilder& operator=(const DocumentBuilder&) = delete;
    ~DocumentBuilder();

    /// Made with the first block: a text of one number or literal needs none.
    Variant::Document* document() { return m_document != nullptr ? m_document : startDocument(); }

    /// A member key of a map of the document whose characters are on the heap is freed with the
    /// document; reserveKey() before the key is made leaves keepKey() nothing that can fail.
    void reserveKey();
    void keepKey(std::string& key);

    Variant finish(Variant root) noexcept;

private:
    Variant::Document* startDocument();

    Variant::Document* m_document = nullptr;
    std::size_t m_textSize;
};

} // namespace Vorn
