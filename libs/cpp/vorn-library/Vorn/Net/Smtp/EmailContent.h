#pragma once

#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace Vorn::Net::Smtp {

/// What a plug-in's parser makes of a spooled message; the server only moves it into the Email.
struct EmailContent {
    std::string text;
    std::unordered_map<std::string, std::string> fields;
    std::vector<std::pair<std::string, std::string>> parts;
};

} // namespace Vorn::Net::Smtp
