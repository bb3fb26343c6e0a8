#pragma once

#include <memory>
#include <Vorn/IO/AbstractStream.h>

namespace Vorn::IO {

/// A seekable binary file. Open modes are the bits in 1, out 2, ate 4, app 8, trunc 0x10
/// (1 reads an existing file, 0x12 writes a new or emptied one, 3 updates an existing one,
/// 0x13 creates or empties, then reads and writes). Every read and write ends with a seek to
/// the stream's own position, so reads and writes can alternate freely. An END seek adds the
/// offset to the length. Other processes may use the same file at the same time.
/// The descriptor is close-on-exec. Failures throw GenericException.
class VORN_API FileStream : public AbstractStream {
public:
    enum OpenMode : int { In = 0x01, Out = 0x02, Ate = 0x04, App = 0x08, Trunc = 0x10 };

    FileStream();
    FileStream(const std::string& path, int mode);
    FileStream(const FileStream&) = delete;
    FileStream& operator=(const FileStream&) = delete;
    ~FileStream() override;

    /// Opens the file. A stream that is already open closes its file first, so it never mixes
    /// the state of two files; a failed open leaves the stream closed.
    void open(const std::string& path, int mode);
    /// open with out and trunc added: creates or empties the file.
    void openCreate(const std::string& path, int mode);
    /// Leaves an empty file at the path (created or emptied).
    static void create(const std::string& path);
    void close();
    bool opened() const;
    std::string getName() const { return m_name; }
    std::string getPath() const { return m_path; }

    int capabilities() const override { return m_capabilities; }
    int64_t getLength() override;
    int64_t getPosition() override;
    uint64_t read(void* buffer, uint64_t size) override;
    uint64_t peek(void* buffer, uint64_t size) override;
    uint64_t write(const void* data, uint64_t size) override;
    void flush() override;
    void seek(int64_t offset, SeekMode mode) override;

private:
    struct Impl;
    int64_t seekTo(int64_t offset, int whence, const char* closedMessage);

    std::string m_name;
    std::string m_path;
    std::unique_ptr<Impl> m_impl;
    int m_capabilities = 0;
};

} // namespace Vorn::IO
