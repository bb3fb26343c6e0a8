#pragma once

#include <string>

namespace Vorn::Locale::Vocabulary {

/// How a vocabulary is built.
struct Options {
    /// The locale tried last, and named in the text of a missing word.
    std::string locale;
};

} // namespace Vorn::Locale::Vocabulary
