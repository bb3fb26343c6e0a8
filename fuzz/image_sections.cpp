// Executable images from untrusted bytes: the PE and ELF section readers either return
// sections that lie inside the input or fail with their documented errors.
#include <Vorn/Exception.h>
#include <Vorn/IO/MemoryStream.h>
#include <Vorn/System/ElfImage.h>
#include <Vorn/System/PeImage.h>

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Vorn::IO::MemoryStream stream;
    stream.open(data, size);
    try {
        if (Vorn::System::PeImage::sectionBytes(stream, ".text").size() > size) {
            std::abort();
        }
    } catch (const Vorn::InvalidOperationException&) {
    }
    try {
        Vorn::System::ElfImage image(stream);
        for (const auto& section : image.sections()) {
            if (section.offset + section.size > size) {
                std::abort();
            }
        }
        image.notes();
        image.sectionBytes(".note.vorn.version");
    } catch (const Vorn::InvalidOperationException&) {
    }
    return 0;
}
