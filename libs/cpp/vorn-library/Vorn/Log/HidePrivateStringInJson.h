#pragma once

#include <Vorn/Export.h>

#include <string>
#include <string_view>

namespace Vorn::Log {

/// The text with the values of the private keys (communityRead, communityWrite, pwd, password, pin,
/// pinCard, refreshToken, accessToken, token, authToken, authenticationToken, clientSecret, apiKey,
/// pkcs12Password, authorization, cookie) replaced by "****" (in quotes), before the text is
/// logged as data. Keys match in any letter case and also at the end of a longer key
/// (userPassword). Both plain JSON and JSON embedded in a JSON string (quotes escaped as \") are
/// masked; string values end by the JSON escape rules; number, boolean, object and array values
/// are masked too (null is left as it is). The text is scanned as text, not
/// parsed, so nesting does not matter and text that is not JSON passes with the same rule.
/// Runs in linear time with bounded stack on any input.
VORN_API std::string hidePrivateStringInJson(const std::string& json);

/// True when one of the private key words above appears anywhere in `text`, in any letter case
/// (DB_PASSWORD, apiKeyFile): text that may hold a secret, to be masked before it is logged.
VORN_API bool mentionsPrivateKey(std::string_view text);

} // namespace Vorn::Log
