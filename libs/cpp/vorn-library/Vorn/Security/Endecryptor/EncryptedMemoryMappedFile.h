#pragma once

#include <memory>
#include <string>
#include <Vorn/IO/MemoryMapped/File.h>

namespace Vorn::Security::Endecryptor {

class Decryptor;

/// Maps a window of an encrypted file and hands out its decrypted bytes as a read-only view
/// (which, like every view, keeps its bytes alive). One thread at a time.
class VORN_API EncryptedMemoryMappedFile : public IO::MemoryMapped::IFileReadOnly {
public:
    EncryptedMemoryMappedFile(const std::string& path, std::unique_ptr<Decryptor> decryptor);
    ~EncryptedMemoryMappedFile() override;

    /// The offset must be a multiple of File::alignment(). Past the first block of the file the
    /// view starts at the second cipher block boundary of the window (the one before is the
    /// chaining value); its offset() tells which plaintext byte it starts with.
    std::shared_ptr<IO::MemoryMapped::ViewReadOnly> mapReadOnly(uint64_t offset, uint64_t length) override;
    void unmap() override;
    bool mapped() override;
    uint64_t getFileSize() const { return m_file.getFileSize(); }

private:
    std::shared_ptr<std::string> m_plaintext;
    std::shared_ptr<IO::MemoryMapped::ViewReadOnly> m_encryptedView;
    std::shared_ptr<IO::MemoryMapped::ViewReadOnly> m_decryptedView;
    std::unique_ptr<Decryptor> m_decryptor;
    IO::MemoryMapped::File m_file;
};

} // namespace Vorn::Security::Endecryptor
