/*
 * Decryption side of the cipher context: both constructors reach the base constructor in the
 * decrypt direction, and decrypt, finish and reinitialise forward to the context's update, final,
 * reset and init.
 */
#include <Vorn/Security/Endecryptor/Decryptor.h>
#include <Vorn/Security/Endecryptor/detail/Cipher.h>

namespace Vorn::Security::Endecryptor {

Decryptor::Decryptor(const evp_cipher_st* cipher, const std::string& key, const std::string& iv)
    : CipherContext(cipher, key, iv, Direction::Decrypt)
{
}

Decryptor::Decryptor(const Options& options) : Decryptor(detail::cipherOf(options), options.key, options.iv) {}

int Decryptor::decrypt(const void* input, int length, void* output)
{
    return update(input, length, output);
}

int Decryptor::finish(void* output, int /*capacity*/)
{
    // Unlike Encryptor::finish, this never starts a context itself; it checks for one first.
    checkInitialised();
    return final(output);
}

void Decryptor::reinitialise(const void* iv)
{
    reset();
    init(iv);
}

} // namespace Vorn::Security::Endecryptor
