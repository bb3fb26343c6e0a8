/*
 * Encrypts and decrypts blobs with AES-256-GCM under a separate key for each blob. encrypt and
 * decrypt load or create the scope's master key and pass it to the WithKey variants. Those derive
 * a 32-byte key by HKDF-SHA256 from the master key, the blob's random salt and a label followed by
 * the caller's entropy. The version byte is fed to GCM as authenticated data, so a changed
 * version, salt, nonce, ciphertext or tag fails the tag check. Every failure, from a wrong
 * master-key size to a failed tag, throws the same InvalidData error with an empty message.
 */
#include <Vorn/Security/WinDataProtection.h>

#include <Vorn/Security/MasterKey.h>
#include <Vorn/Win32Exception.h>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <memory>

namespace Vorn::Security {

namespace {

constexpr unsigned char Version = 0x01;
constexpr size_t SaltSize = 16;
constexpr size_t NonceSize = 12;
constexpr size_t TagSize = 16;
// 29 bytes of version, salt and nonce; a blob of n data bytes has 29 + n + 16 bytes, e.g. 55 for
// 10.
constexpr size_t HeaderSize = 1 + SaltSize + NonceSize;
constexpr char Info[] = "vorn-dpapi-v1";

/// Key material that is wiped when it goes out of scope.
struct SecretBytes {
    // 32 bytes, the key size of AES-256.
    unsigned char bytes[32] = {};
    ~SecretBytes() { OPENSSL_cleanse(bytes, sizeof bytes); }
};

/// A string whose content is wiped when it goes out of scope unless released.
struct WipedString {
    std::string text;
    ~WipedString() { OPENSSL_cleanse(text.data(), text.size()); }
};

struct CipherContextFree {
    void operator()(EVP_CIPHER_CTX* p) const { EVP_CIPHER_CTX_free(p); }
};
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree>;

[[noreturn]] void invalidData()
{
    throw Win32Exception(Win32Error::InvalidData, "");
}

void deriveKey(std::string_view masterKey, const unsigned char* salt, std::string_view entropy, SecretBytes& key)
{
    if (masterKey.size() != MasterKey::Size)
        invalidData();
    std::string info(Info);
    // Appending the entropy to the label binds the key to it; an empty entropy leaves just the
    // label, the same as none.
    info.append(entropy);
    EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
    EVP_KDF_CTX* context = kdf != nullptr ? EVP_KDF_CTX_new(kdf) : nullptr;
    EVP_KDF_free(kdf);
    char digest[] = "SHA256";
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<char*>(masterKey.data()), masterKey.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<unsigned char*>(salt), SaltSize),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, info.data(), info.size()),
        OSSL_PARAM_construct_end(),
    };
    bool ok = context != nullptr && EVP_KDF_derive(context, key.bytes, sizeof key.bytes, params) == 1;
    EVP_KDF_CTX_free(context);
    if (!ok)
        invalidData();
}

std::string keyOf(WinDataProtection::Scope scope)
{
    return MasterKey::loadOrCreate(scope == WinDataProtection::Scope::LocalMachine ? MasterKey::machineKeyFile()
                                                                                   : MasterKey::userKeyFile());
}

} // namespace

std::string WinDataProtection::encrypt(std::string_view data, std::string_view entropy, Scope scope)
{
    // The copy of the master key is wiped when this scope ends, also on a throw.
    WipedString masterKey{keyOf(scope)};
    return encryptWithKey(masterKey.text, data, entropy);
}

std::string WinDataProtection::decrypt(std::string_view blob, std::string_view entropy, Scope scope)
{
    WipedString masterKey{keyOf(scope)};
    return decryptWithKey(masterKey.text, blob, entropy);
}

std::string WinDataProtection::encryptWithKey(std::string_view masterKey, std::string_view data,
                                              std::string_view entropy)
{
    std::string blob(HeaderSize + data.size() + TagSize, '\0');
    auto* out = reinterpret_cast<unsigned char*>(blob.data());
    out[0] = Version;
    unsigned char* salt = out + 1;
    unsigned char* nonce = salt + SaltSize;
    // Salt and nonce sit next to each other, so one call fills all 28 bytes.
    if (RAND_bytes(salt, SaltSize + NonceSize) != 1)
        invalidData();
    SecretBytes key;
    deriveKey(masterKey, salt, entropy, key);

    CipherContext context(EVP_CIPHER_CTX_new());
    int length = 0;
    int finalLength = 0;
    // Each step runs only if the previous one succeeded. The version byte goes in as authenticated
    // data only, and since GCM's final step writes no bytes, the tag lands right after the
    // data.size() ciphertext bytes.
    bool ok =
        context && EVP_EncryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
        EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_IVLEN, NonceSize, nullptr) == 1 &&
        EVP_EncryptInit_ex(context.get(), nullptr, nullptr, key.bytes, nonce) == 1 &&
        EVP_EncryptUpdate(context.get(), nullptr, &length, out, 1) == 1 && // the version byte, authenticated
        EVP_EncryptUpdate(context.get(), out + HeaderSize, &length, reinterpret_cast<const unsigned char*>(data.data()),
                          static_cast<int>(data.size())) == 1 &&
        EVP_EncryptFinal_ex(context.get(), out + HeaderSize + length, &finalLength) == 1 &&
        EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_GET_TAG, TagSize, out + HeaderSize + data.size()) == 1;
    if (!ok)
        invalidData();
    return blob;
}

std::string WinDataProtection::decryptWithKey(std::string_view masterKey, std::string_view blob,
                                              std::string_view entropy)
{
    const auto* in = reinterpret_cast<const unsigned char*>(blob.data());
    // 45 bytes is the shortest blob: header plus tag with an empty ciphertext.
    if (blob.size() < HeaderSize + TagSize || in[0] != Version)
        invalidData();
    const unsigned char* salt = in + 1;
    const unsigned char* nonce = salt + SaltSize;
    // E.g. a 55-byte blob holds 55 - 29 - 16 = 10 ciphertext bytes.
    const size_t cipherSize = blob.size() - HeaderSize - TagSize;
    SecretBytes key;
    deriveKey(masterKey, salt, entropy, key);

    WipedString plain{std::string(cipherSize, '\0')};
    CipherContext context(EVP_CIPHER_CTX_new());
    int length = 0;
    int finalLength = 0;
    auto* out = reinterpret_cast<unsigned char*>(plain.text.data());
    // The tag must be set before DecryptFinal, which is where GCM compares it; the version byte is
    // authenticated as in encrypt.
    bool ok = context && EVP_DecryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
              EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_IVLEN, NonceSize, nullptr) == 1 &&
              EVP_DecryptInit_ex(context.get(), nullptr, nullptr, key.bytes, nonce) == 1 &&
              EVP_DecryptUpdate(context.get(), nullptr, &length, in, 1) == 1 &&
              EVP_DecryptUpdate(context.get(), out, &length, in + HeaderSize, static_cast<int>(cipherSize)) == 1 &&
              EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_TAG, TagSize,
                                  const_cast<unsigned char*>(in + HeaderSize + cipherSize)) == 1 &&
              EVP_DecryptFinal_ex(context.get(), out + length, &finalLength) == 1;
    if (!ok)
        invalidData(); // the wiped buffer never leaves: a failed tag check hands out nothing
    std::string result = std::move(plain.text);
    // Emptied so the wiping destructor has nothing left to wipe once ownership has moved to
    // result.
    plain.text.clear();
    return result;
}

} // namespace Vorn::Security
