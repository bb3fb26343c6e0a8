#pragma once

#include <Vorn/Xml/Comment.h>

namespace Vorn::Xml {

/// A processing instruction met inside an element ("<?target data?>"). It is a Comment whose
/// text is the whole markup, but it is no character data: `charData()` is empty, so the text of
/// its element is what a standard reader gives. Written back as it was read when it is one a
/// standard reader takes (a target that is a name other than "xml"), otherwise as a comment.
class VORN_API ProcessingInstruction : public Comment {
public:
    using Comment::Comment;
    ~ProcessingInstruction() override;
    std::string charData() const override { return {}; }
    void onTraverse(Context& context) const override;
};

} // namespace Vorn::Xml
