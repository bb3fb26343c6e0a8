#pragma once

#include <string>
#include <string_view>
#include <Vorn/Export.h>

namespace Vorn::Security {

/// Protects data for the current user (or the machine): AES-256-GCM under a key derived from
/// the scope's master key (MasterKey), a fresh salt and the caller's entropy. Only the same
/// key and the same entropy open a blob; an empty entropy is the same as none.
/// Blob: version 0x01 | salt (16) | nonce (12) | ciphertext | tag (16).
/// Thread-safe: the operations are static and share no state.
class VORN_API WinDataProtection {
public:
    enum class Scope { CurrentUser, LocalMachine };

    WinDataProtection() = delete;

    /// Throws Win32Exception when the master key cannot be read or created.
    static std::string encrypt(std::string_view data, std::string_view entropy, Scope scope = Scope::CurrentUser);
    /// Throws Win32Exception 13 for a wrong key or entropy, a changed byte or a short blob.
    static std::string decrypt(std::string_view blob, std::string_view entropy, Scope scope = Scope::CurrentUser);

    /// The same with an explicit master key (32 bytes), for keys kept elsewhere.
    static std::string encryptWithKey(std::string_view masterKey, std::string_view data, std::string_view entropy);
    static std::string decryptWithKey(std::string_view masterKey, std::string_view blob, std::string_view entropy);
};

} // namespace Vorn::Security
