#include <Vorn/detail/ByteScan.h>
#include <Vorn/detail/DocumentBuilder.h>
#include <Vorn/detail/VariantAccess.h>
#include <Vorn/Exception.h>
#include <Vorn/Format.h>
#include <Vorn/Variant.h>
#include <Vorn/VariantInvalidOperationException.h>

#include <algorithm>
#include <charconv>
#include <cinttypes>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <new>

#if defined(__SANITIZE_ADDRESS__)
#define VORN_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VORN_ADDRESS_SANITIZER 1
#endif
#endif
#ifdef VORN_ADDRESS_SANITIZER
#include <sanitizer/asan_interface.h>
#endif

namespace Vorn {

// The operation names are the ones every caller and log reader knows; keep them literal.
namespace {
constexpr const char* opString =
    "Vorn::Variant::operator class std::basic_string<char,struct std::char_traits<char>,class std::allocator<char> >";
constexpr const char* opBool = "Vorn::Variant::operator bool";
constexpr const char* opShort = "Vorn::Variant::operator short";
constexpr const char* opInt = "Vorn::Variant::operator int";
constexpr const char* opInt64 = "Vorn::Variant::operator __int64";
constexpr const char* opDouble = "Vorn::Variant::operator double";
constexpr const char* opFloat = "Vorn::Variant::operator float";
constexpr const char* opIndex = "Vorn::Variant::operator []";
constexpr const char* opEquals = "Vorn::Variant::operator ==";

[[noreturn]] void throwInvalid(const char* operation, const Variant& value)
{
    throw VariantInvalidOperationException(operation, value);
}

template <class T> std::string integerText(T value)
{
    char buffer[24];
    auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    return std::string(buffer, result.ptr);
}

bool lessKey(const Variant::Member& member, std::string_view key)
{
    return std::string_view(member.first) < key;
}

/// The member with the key, or the position where it belongs.
template <class Members> auto lowerBound(Members& members, std::string_view key)
{
    return std::lower_bound(members.begin(), members.end(), key, lessKey);
}

/// Parses like atoi (leading white space, optional sign, digits; 0 without digits) but refuses
/// a number outside the int range instead of leaving it undefined.
bool parseIntLeniently(const char* p, int& out)
{
    while (*p == ' ' || (*p >= '\t' && *p <= '\r'))
        ++p;
    bool negative = false;
    if (*p == '+' || *p == '-')
        negative = *p++ == '-';
    int64_t magnitude = 0;
    while (*p >= '0' && *p <= '9') {
        magnitude = magnitude * 10 + (*p++ - '0');
        if (magnitude > int64_t(std::numeric_limits<int>::max()) + 1)
            return false;
    }
    int64_t value = negative ? -magnitude : magnitude;
    if (value > std::numeric_limits<int>::max())
        return false;
    out = static_cast<int>(value);
    return true;
}

/// Truncates toward zero into a short; NaN and values outside the short range are refused, as
/// the other narrowing conversions refuse what the narrower type cannot hold, never wrapped.
bool truncateToShort(double value, short& out)
{
    if (!(value > -32769.0 && value < 32768.0))
        return false;
    out = static_cast<short>(value);
    return true;
}

} // namespace

// ---- shared blocks ------------------------------------------------------------------------------

Variant::ExtValue::~ExtValue() = default;
Variant::ExtValueString::~ExtValueString() = default;
Variant::ExtValueLongBinary::~ExtValueLongBinary() = default;
Variant::ExtValueMap::~ExtValueMap() = default;
Variant::ExtValueVector::~ExtValueVector() = default;

// ---- documents ----------------------------------------------------------------------------------
// A document's blocks are cut in order from chunks of its own. The first chunk holds the document
// itself and is sized from the text; each next one is twice the last, up to 64 KiB (below the
// size the heap maps on its own, so freed chunks are reused warm). A block too large for a chunk
// gets one of its own. Each block is preceded by its document's address, as a thread chunk's
// block is by its chunk's.

namespace {

struct DocumentChunk {
    DocumentChunk* next;
};

constexpr std::size_t documentAlignment = alignof(std::max_align_t);
constexpr std::size_t largestDocumentChunk = 65536;
/// The first chunk of every small document: a thread keeps one released, so parsing small
/// documents one after another costs no heap call.
constexpr std::size_t smallDocumentChunk = 4096;

void* takeSpareDocumentChunk() noexcept;
bool keepSpareDocumentChunk(void* chunk) noexcept;

constexpr std::size_t roundToDocumentAlignment(std::size_t bytes)
{
    return (bytes + documentAlignment - 1) / documentAlignment * documentAlignment;
}

} // namespace

struct Variant::Document {
    /// References to the document's blocks from values outside them; none while it is built.
    std::atomic<std::size_t> m_references{0};
    bool m_building = true;
    char* m_next = nullptr;
    char* m_end = nullptr;
    std::size_t m_nextChunkBytes = 0;
    std::size_t m_firstChunkBytes = 0;
    /// The chunks after the first one.
    DocumentChunk* m_chunks = nullptr;
    /// Member keys too long for the string's own room: their characters are freed with the document.
    std::vector<std::string*> m_heapKeys;

    static Document* create(std::size_t firstChunkBytes)
    {
        const std::size_t header = roundToDocumentAlignment(sizeof(Document));
        firstChunkBytes = std::clamp(firstChunkBytes, header + 256, largestDocumentChunk);
        void* spare = nullptr;
        if (firstChunkBytes <= smallDocumentChunk) {
            firstChunkBytes = smallDocumentChunk;
            spare = takeSpareDocumentChunk();
        }
        char* memory = static_cast<char*>(spare != nullptr ? spare : ::operator new(firstChunkBytes));
        auto* document = ::new (memory) Document();
        document->m_firstChunkBytes = firstChunkBytes;
        document->m_next = memory + header;
        document->m_end = memory + firstChunkBytes;
        document->m_nextChunkBytes = std::min(firstChunkBytes * 2, largestDocumentChunk);
        return document;
    }

    void* allocate(std::size_t size)
    {
        const std::size_t bytes = (sizeof(Document*) + size + blockAlignment - 1) & ~(blockAlignment - 1);
        if (static_cast<std::size_t>(m_end - m_next) < bytes) [[unlikely]]
            return allocateFromNewChunk(bytes);
        char* slot = m_next;
        m_next += bytes;
        *reinterpret_cast<Document**>(slot) = this;
        return slot + sizeof(Document*);
    }

    void destroy() noexcept
    {
        for (std::string* key : m_heapKeys)
            std::destroy_at(key);
        DocumentChunk* chunk = m_chunks;
        const bool small = m_firstChunkBytes == smallDocumentChunk;
        this->~Document();
        if (!small || !keepSpareDocumentChunk(this))
            ::operator delete(static_cast<void*>(this));
        while (chunk != nullptr) {
            DocumentChunk* next = chunk->next;
            ::operator delete(static_cast<void*>(chunk));
            chunk = next;
        }
    }

    static Document* of(const ExtValue* block) noexcept { return reinterpret_cast<Document* const*>(block)[-1]; }

private:
    static constexpr std::size_t blockAlignment = alignof(void*);

    __attribute__((noinline)) void* allocateFromNewChunk(std::size_t bytes)
    {
        const std::size_t header = roundToDocumentAlignment(sizeof(DocumentChunk));
        const bool own = bytes > largestDocumentChunk / 4;
        const std::size_t chunkBytes = own ? header + bytes : m_nextChunkBytes;
        char* memory = static_cast<char*>(::operator new(chunkBytes));
        auto* chunk = ::new (memory) DocumentChunk{m_chunks};
        m_chunks = chunk;
        char* slot = memory + header;
        if (!own) {
            m_nextChunkBytes = std::min(m_nextChunkBytes * 2, largestDocumentChunk);
            m_next = slot + bytes;
            m_end = memory + chunkBytes;
        }
        *reinterpret_cast<Document**>(slot) = this;
        return slot + sizeof(Document*);
    }
};

namespace {

void* allocateBlock(std::size_t size, Variant::Document* document)
{
    return document != nullptr ? document->allocate(size) : Variant::ExtValue::allocate(size);
}

template <class Block> Block* markDocumentBlock(Block* block, Variant::Document* document) noexcept
{
    if (document != nullptr)
        block->m_refCount.store(Variant::ExtValue::documentCounted, std::memory_order_relaxed);
    return block;
}

void releaseDocumentReference(Variant::Document* document) noexcept
{
    // While the document is built its values are the parser's alone; one that fails releases
    // the whole document instead.
    if (document->m_building)
        return;
    if (document->m_references.fetch_sub(1, std::memory_order_acq_rel) == 1)
        document->destroy();
}

} // namespace

void Variant::addDocumentReference(ExtValue* block) noexcept
{
    Document::of(block)->m_references.fetch_add(1, std::memory_order_relaxed);
}

DocumentBuilder::~DocumentBuilder()
{
    if (m_document != nullptr)
        m_document->destroy();
}

Variant::Document* DocumentBuilder::startDocument()
{
    // A parsed document's blocks take about four times the bytes of its text.
    m_document = Variant::Document::create(m_textSize * 4);
    return m_document;
}

void DocumentBuilder::keepKey(std::string& key)
{
    m_document->m_heapKeys.push_back(&key);
}

void DocumentBuilder::reserveKey()
{
    m_document->m_heapKeys.reserve(m_document->m_heapKeys.size() + 1);
}

Variant DocumentBuilder::finish(Variant root) noexcept
{
    if (m_document == nullptr)
        return root;
    if (VariantAccess::hasBlock(root) && Variant::Document::of(VariantAccess::block(root)) == m_document &&
        VariantAccess::block(root)->m_refCount.load(std::memory_order_relaxed) == Variant::ExtValue::documentCounted) {
        m_document->m_references.store(1, std::memory_order_relaxed);
        m_document->m_building = false;
        m_document = nullptr;
    }
    return root;
}

Variant::ExtValueString* Variant::ExtValueString::create(std::string_view text, Document* document)
{
    auto* block = ::new (allocateBlock(sizeof(ExtValueString) + text.size() + 1, document)) ExtValueString(text.size());
    char* chars = block->chars();
    if (!text.empty())
        std::memcpy(chars, text.data(), text.size());
    chars[text.size()] = '\0';
    return markDocumentBlock(block, document);
}

Variant::ExtValueMap* Variant::ExtValueMap::create(std::size_t capacity, Document* document)
{
    return markDocumentBlock(::new (allocateBlock(sizeof(ExtValueMap) + capacity * sizeof(Member), document))
                                 ExtValueMap(capacity),
                             document);
}

Variant::ExtValueVector* Variant::ExtValueVector::create(std::size_t capacity, Document* document)
{
    return markDocumentBlock(::new (allocateBlock(sizeof(ExtValueVector) + capacity * sizeof(Variant), document))
                                 ExtValueVector(capacity),
                             document);
}

Variant::ExtValue* Variant::ExtValueString::clone() const
{
    return create(text());
}

Variant::ExtValue* Variant::ExtValueLongBinary::clone() const
{
    auto* copy = new ExtValueLongBinary();
    copy->m_binary.alloc(m_binary.size());
    if (m_binary.size() > 0)
        std::memcpy(copy->m_binary.data(), m_binary.data(), static_cast<size_t>(m_binary.size()));
    return copy;
}

Variant::ExtValue* Variant::ExtValueMap::clone() const
{
    std::unique_ptr<ExtValueMap> copy(create(m_members.size()));
    for (const Member& member : m_members)
        copy->m_members.push_back(member);
    return copy.release();
}

Variant::ExtValue* Variant::ExtValueVector::clone() const
{
    std::unique_ptr<ExtValueVector> copy(create(m_elements.size()));
    for (const Variant& element : m_elements)
        copy->m_elements.push_back(element);
    return copy.release();
}

namespace {

// ---- block chunks ----
// Blocks are cut in order from per-thread chunks; each block is preceded by its chunk's address,
// or by null when it was allocated on its own (larger blocks, and every block under
// AddressSanitizer, so that a use after release is still reported). A chunk counts its blocks
// not yet freed (blocks may be freed on any thread) plus a large hold while its thread still cuts
// from it, and goes back to the heap when the count reaches zero. The cost: a block that outlives
// its document keeps its chunk alive. A thread's first chunk is 1 KiB and each next one twice the
// last, up to 16 KiB: a thread that makes a few values holds little, one that reads large
// documents soon cuts from large chunks.

constexpr std::size_t firstChunkBytes = 1024;
constexpr std::size_t largestChunkBytes = 16384;
[[maybe_unused]] constexpr std::size_t largestChunkBlock = 2048; // unused under AddressSanitizer
constexpr std::size_t blockAlignment = alignof(void*);
/// Held by the cutting thread; more than a chunk can ever hold blocks.
constexpr std::size_t chunkHold = std::size_t(1) << 40;

struct Chunk {
    std::atomic<std::size_t> live;
};

constexpr std::size_t chunkHeaderSize =
    (sizeof(Chunk) + alignof(std::max_align_t) - 1) / alignof(std::max_align_t) * alignof(std::max_align_t);

/// The chunk this thread cuts blocks from. Trivially destructible, so reaching it costs no guard;
/// a thread that made a chunk hands its hold back when it ends. The default TLS model: the
/// library is also loaded with dlopen (plug-ins checked from a foreign host), where the
/// initial-exec model finds no room.
struct ChunkCursor {
    Chunk* chunk;
    char* next;
    char* end;
    std::size_t cut;
    std::size_t nextChunkBytes;
    /// The first chunk of a small document released on this thread, for the next one.
    void* spareDocumentChunk;
    bool registered;
    bool closed;
};
thread_local ChunkCursor t_chunkCursor{};

void dropChunk(Chunk* chunk, std::size_t count) noexcept
{
    if (chunk->live.fetch_sub(count, std::memory_order_acq_rel) == count) {
        chunk->~Chunk();
        ::operator delete(chunk);
    }
}

/// Hands back the thread's hold on its chunk: what is left is the count of blocks still alive.
void leaveChunk(ChunkCursor& cursor) noexcept
{
    if (cursor.chunk == nullptr)
        return;
    dropChunk(cursor.chunk, chunkHold - cursor.cut);
    cursor.chunk = nullptr;
    cursor.next = cursor.end = nullptr;
    cursor.cut = 0;
}

struct ChunkCursorRelease {
    ~ChunkCursorRelease()
    {
        ChunkCursor& cursor = t_chunkCursor;
        leaveChunk(cursor);
        ::operator delete(cursor.spareDocumentChunk);
        cursor.spareDocumentChunk = nullptr;
        cursor.closed = true;
    }
};

void registerCursorRelease(ChunkCursor& cursor)
{
    if (!cursor.registered) {
        thread_local ChunkCursorRelease release;
        cursor.registered = true;
    }
}

void* takeSpareDocumentChunk() noexcept
{
#ifdef VORN_ADDRESS_SANITIZER
    return nullptr; // a reused chunk would hide a use after release
#else
    ChunkCursor& cursor = t_chunkCursor;
    return std::exchange(cursor.spareDocumentChunk, nullptr);
#endif
}

bool keepSpareDocumentChunk(void* chunk) noexcept
{
#ifdef VORN_ADDRESS_SANITIZER
    (void)chunk;
    return false;
#else
    ChunkCursor& cursor = t_chunkCursor;
    if (cursor.spareDocumentChunk != nullptr || cursor.closed)
        return false;
    try {
        registerCursorRelease(cursor);
    } catch (...) {
        return false;
    }
    cursor.spareDocumentChunk = chunk;
    return true;
#endif
}

Chunk*& chunkOf(void* block) noexcept
{
    return static_cast<Chunk**>(block)[-1];
}

/// Gives a freed block back to its chunk, or to the heap.
void retireBlock(void* block) noexcept
{
    Chunk* chunk = chunkOf(block);
    if (chunk == nullptr)
        ::operator delete(static_cast<char*>(block) - sizeof(Chunk*));
    else
        dropChunk(chunk, 1);
}

void* cutBlock(ChunkCursor& cursor, std::size_t bytes)
{
    char* slot = cursor.next;
    cursor.next += bytes;
    ++cursor.cut;
    *reinterpret_cast<Chunk**>(slot) = cursor.chunk;
    return slot + sizeof(Chunk*);
}

void* blockOnItsOwn(std::size_t bytes)
{
    char* memory = static_cast<char*>(::operator new(bytes));
    *reinterpret_cast<Chunk**>(memory) = nullptr;
    return memory + sizeof(Chunk*);
}

[[maybe_unused]] __attribute__((noinline)) void* blockFromNewChunk(std::size_t bytes)
{
    ChunkCursor& cursor = t_chunkCursor;
    if (cursor.closed) // the thread is ending: no later allocation would hand a chunk back
        return blockOnItsOwn(bytes);
    leaveChunk(cursor);
    std::size_t chunkBytes = std::max(cursor.nextChunkBytes, firstChunkBytes);
    while (chunkBytes - chunkHeaderSize < bytes)
        chunkBytes *= 2;
    cursor.nextChunkBytes = std::min(chunkBytes * 2, largestChunkBytes);
    char* memory = static_cast<char*>(::operator new(chunkBytes));
    Chunk* chunk = new (memory) Chunk{{chunkHold}};
    registerCursorRelease(cursor);
    cursor.chunk = chunk;
    cursor.next = memory + chunkHeaderSize;
    cursor.end = memory + chunkBytes;
    cursor.cut = 0;
    return cutBlock(cursor, bytes);
}

} // namespace

void* Variant::ExtValue::allocate(std::size_t size)
{
    const std::size_t bytes = (sizeof(Chunk*) + size + blockAlignment - 1) & ~(blockAlignment - 1);
#ifdef VORN_ADDRESS_SANITIZER
    return blockOnItsOwn(bytes);
#else
    if (bytes > largestChunkBlock)
        return blockOnItsOwn(bytes);
    ChunkCursor& cursor = t_chunkCursor;
    if (static_cast<std::size_t>(cursor.end - cursor.next) < bytes)
        return blockFromNewChunk(bytes);
    return cutBlock(cursor, bytes);
#endif
}

void Variant::ExtValue::operator delete(void* block) noexcept
{
    retireBlock(block);
}

namespace {

/// Gives the blocks a release frees back to their chunks, counting runs of blocks of one chunk
/// (a document's blocks were cut in order) into one atomic subtraction.
class Retirer {
public:
    Retirer() = default;
    Retirer(const Retirer&) = delete;
    Retirer& operator=(const Retirer&) = delete;
    ~Retirer() { flush(); }

    void retire(void* block) noexcept
    {
        Chunk* chunk = chunkOf(block);
        if (chunk == nullptr) {
            retireBlock(block);
            return;
        }
        if (chunk != m_chunk) {
            flush();
            m_chunk = chunk;
        }
        ++m_count;
    }

private:
    void flush() noexcept
    {
        if (m_count != 0)
            dropChunk(m_chunk, m_count);
        m_count = 0;
    }

    Chunk* m_chunk = nullptr;
    std::size_t m_count = 0;
};

void releaseBlock(Variant::Type type, Variant::ExtValue* block, Retirer& retirer) noexcept;
void releaseMember(Variant& value, Retirer& retirer) noexcept;

/// Releasing a large document is a walk over blocks far apart in memory: the blocks of the
/// members a few places ahead are fetched while the current one is released.
constexpr size_t releasePrefetchDistance = 4;

inline void prefetchBlock(const Variant& value) noexcept
{
    if (VariantAccess::hasBlock(value))
        __builtin_prefetch(VariantAccess::block(value), 1);
}

/// Drops the value's reference to its block without the exported, interposable call.
inline void releaseValue(Variant::Type type, Variant::ExtValue* block, Retirer& retirer) noexcept
{
    const int32_t count = block->m_refCount.load(std::memory_order_acquire);
    if (count == Variant::ExtValue::documentCounted) {
        releaseDocumentReference(Variant::Document::of(block));
        return;
    }
    // A count of one is this value's own reference: no other value can take one meanwhile, so
    // the atomic read-modify-write is needed only for shared blocks.
    if (count != 1 && block->m_refCount.fetch_sub(1, std::memory_order_acq_rel) != 1)
        return;
    releaseBlock(type, block, retirer);
}

/// Destroys the block of a value of `type` without the virtual call, releasing the blocks of its
/// members first.
void releaseBlock(Variant::Type type, Variant::ExtValue* block, Retirer& retirer) noexcept
{
    switch (type) {
    case Variant::Type::String:
        // The string block's destructor has nothing to do: its bytes are part of the block.
        retirer.retire(block);
        return;
    case Variant::Type::Map: {
        auto* map = static_cast<Variant::ExtValueMap*>(block);
        Variant::Member* members = map->m_members.data();
        const size_t count = map->m_members.size();
        for (size_t i = 0; i < count; ++i) {
            if (i + releasePrefetchDistance < count)
                prefetchBlock(members[i + releasePrefetchDistance].second);
            releaseMember(members[i].second, retirer);
        }
        // The block destructors do nothing beyond their members': ending the blocks' lifetime
        // with the members' destruction saves an exported call each.
        std::destroy_at(&map->m_members);
        retirer.retire(map);
        return;
    }
    case Variant::Type::Vector: {
        auto* vector = static_cast<Variant::ExtValueVector*>(block);
        Variant* elements = vector->m_elements.data();
        const size_t count = vector->m_elements.size();
        for (size_t i = 0; i < count; ++i) {
            if (i + releasePrefetchDistance < count)
                prefetchBlock(elements[i + releasePrefetchDistance]);
            releaseMember(elements[i], retirer);
        }
        std::destroy_at(&vector->m_elements);
        retirer.retire(vector);
        return;
    }
    default:
        delete block;
        return;
    }
}

/// Releases a member's block and leaves it null, so that the array's own destruction has nothing
/// left to do for it.
void releaseMember(Variant& value, Retirer& retirer) noexcept
{
    if (!VariantAccess::hasBlock(value))
        return;
    releaseValue(VariantAccess::type(value), VariantAccess::block(value), retirer);
    VariantAccess::forget(value);
}

} // namespace

void Variant::releaseExternalValue() noexcept
{
    Retirer retirer;
    releaseValue(m_type, m_value.ext, retirer);
}

void Variant::cloneExternalValue()
{
    // A document's block is shared by its document even at a single reference.
    const int32_t count = m_value.ext->m_refCount.load(std::memory_order_acquire);
    if (count != ExtValue::documentCounted && count < 2)
        return;
    ExtValue* copy = m_value.ext->clone();
    releaseExternalValue();
    m_value.ext = copy;
}

// ---- life cycle ---------------------------------------------------------------------------------

Variant::Variant(Type type) : Variant()
{
    setType(type);
}

Variant::Variant(unsigned long v) : Variant(static_cast<unsigned long long>(v)) {}

Variant::Variant(unsigned long long v) : m_type(Type::Int64)
{
    if (v > static_cast<unsigned long long>(std::numeric_limits<int64_t>::max()))
        throw ArgumentException(format("Variant: unsigned number out of range | value=%llu", v));
    m_value.l = static_cast<int64_t>(v);
}

Variant::Variant(const char* text) : Variant(std::string_view(text)) {}

Variant::Variant(std::string_view text) : m_type(Type::String)
{
    m_value.ext = ExtValueString::create(text);
}

Variant::Variant(const std::string& text) : Variant(std::string_view(text)) {}

Variant::Variant(std::string&& text) : Variant(std::string_view(text)) {}

void Variant::assignString(std::string_view text)
{
    // The text may be this value's own: the new block is made before the old one is released.
    Variant fresh(text);
    swap(fresh);
}

Variant& Variant::operator=(const char* text)
{
    assignString(text);
    return *this;
}

Variant& Variant::operator=(std::string_view text)
{
    assignString(text);
    return *this;
}

Variant& Variant::operator=(const std::string& text)
{
    assignString(text);
    return *this;
}

Variant& Variant::operator=(std::string&& text)
{
    assignString(text);
    return *this;
}

Variant& Variant::setType(Type type)
{
    if (m_type == type)
        return *this;
    clear();
    switch (type) {
    case Type::Null:
    case Type::Bool:
    case Type::Byte:
    case Type::Short:
    case Type::Int32:
    case Type::Int64:
    case Type::Float:
    case Type::Double:
    case Type::Time:
    case Type::Date:
    case Type::Timestamp:
        break;
    case Type::String:
        m_value.ext = ExtValueString::create({});
        break;
    case Type::Binary:
        m_value.ext = new ExtValueLongBinary();
        break;
    case Type::Map:
        m_value.ext = ExtValueMap::create(0);
        break;
    case Type::Vector:
        m_value.ext = ExtValueVector::create(0);
        break;
    default:
        throw ArgumentException(format("Variant: unknown type | type=%d", static_cast<int>(type)));
    }
    m_type = type;
    return *this;
}

std::string Variant::typeToString(Type type)
{
    switch (type) {
    case Type::Null:
        return "null";
    case Type::Bool:
        return "bool";
    case Type::Byte:
        return "byte";
    case Type::Short:
        return "short";
    case Type::Int32:
        return "int32";
    case Type::Int64:
        return "int64";
    case Type::Float:
        return "float";
    case Type::Double:
        return "double";
    case Type::Time:
        return "time";
    case Type::Date:
        return "date";
    case Type::String:
        return "string";
    case Type::Binary:
        return "binary";
    case Type::Timestamp:
        return "timestamp";
    case Type::Map:
        return "map";
    case Type::Vector:
        return "vector";
    }
    return integerText(static_cast<int32_t>(type));
}

// ---- conversions --------------------------------------------------------------------------------

Variant::operator std::string() const
{
    switch (m_type) {
    case Type::Null:
        return std::string();
    case Type::Bool:
    case Type::Byte:
        return integerText(static_cast<int>(m_value.b));
    case Type::Short:
        return integerText(static_cast<int>(m_value.s));
    case Type::Int32:
        return integerText(m_value.i);
    case Type::Int64:
        return integerText(m_value.l);
    case Type::Float:
        return format("%.6g", static_cast<double>(m_value.f));
    case Type::Double:
        return format("%.6g", m_value.d);
    case Type::Time: {
        uint32_t word = m_value.words[0];
        return format("%02d:%02d:%02d", static_cast<int>(static_cast<int16_t>(word >> 16)),
                      static_cast<int>((word >> 8) & 0xFF), static_cast<int>(word & 0xFF));
    }
    case Type::Date: {
        uint32_t word = m_value.words[0];
        return format("%d-%02d-%02d", static_cast<int>(word >> 16), static_cast<int>((word >> 8) & 0xFF),
                      static_cast<int>(word & 0xFF));
    }
    case Type::String:
        return std::string(static_cast<const ExtValueString*>(m_value.ext)->text());
    case Type::Binary: {
        const LongBinary& binary = static_cast<const ExtValueLongBinary*>(m_value.ext)->m_binary;
        return std::string(reinterpret_cast<const char*>(binary.data()), static_cast<size_t>(binary.size()));
    }
    case Type::Timestamp: {
        uint32_t date = m_value.words[0];
        uint32_t time = m_value.words[1];
        return format("%d-%02d-%02d %02d:%02d:%02d", static_cast<int>(static_cast<int16_t>(date >> 16)),
                      static_cast<int>(static_cast<int8_t>(date >> 8)), static_cast<int>(static_cast<int8_t>(date)),
                      static_cast<int>(static_cast<int8_t>(time >> 16)),
                      static_cast<int>(static_cast<int8_t>(time >> 8)), static_cast<int>(static_cast<int8_t>(time)));
    }
    default:
        throwInvalid(opString, *this);
    }
}

Variant::operator bool() const
{
    switch (m_type) {
    case Type::Null:
        return false;
    case Type::Bool:
    case Type::Byte:
        return m_value.b != 0;
    case Type::Short:
        return m_value.s != 0;
    case Type::Int32:
        return m_value.i != 0;
    case Type::Int64:
        return m_value.l != 0;
    case Type::String: {
        const std::string_view text = static_cast<const ExtValueString*>(m_value.ext)->text();
        return text == "true" || text == "1";
    }
    default:
        throwInvalid(opBool, *this);
    }
}

Variant::operator short() const
{
    switch (m_type) {
    case Type::Null:
        return 0;
    case Type::Bool:
    case Type::Byte:
        return m_value.b;
    case Type::Short:
        return m_value.s;
    case Type::Int32:
        return static_cast<short>(m_value.i);
    case Type::Int64:
        return static_cast<short>(m_value.l);
    case Type::Float:
    case Type::Double: {
        short truncated = 0;
        double value = m_type == Type::Float ? static_cast<double>(m_value.f) : m_value.d;
        if (!truncateToShort(value, truncated))
            throwInvalid(opShort, *this);
        return truncated;
    }
    default:
        throwInvalid(opShort, *this);
    }
}

Variant::operator int() const
{
    switch (m_type) {
    case Type::Null:
        return 0;
    case Type::Bool:
    case Type::Byte:
        return m_value.b;
    case Type::Short:
        return m_value.s;
    case Type::Int32:
        return m_value.i;
    case Type::Int64:
        return static_cast<int>(static_cast<uint32_t>(m_value.l));
    case Type::String: {
        int value = 0;
        if (!parseIntLeniently(static_cast<const ExtValueString*>(m_value.ext)->chars(), value))
            throwInvalid(opInt, *this);
        return value;
    }
    default:
        throwInvalid(opInt, *this);
    }
}

int Variant::rangeCheckedInt() const
{
    if (m_type == Type::Int64 && (m_value.l < INT32_MIN || m_value.l > INT32_MAX))
        throwInvalid(opInt, *this);
    return static_cast<int>(*this);
}

Variant::operator unsigned int() const
{
    return static_cast<unsigned int>(static_cast<int>(*this));
}

Variant::operator int64_t() const
{
    switch (m_type) {
    case Type::Null:
        return 0;
    case Type::Bool:
    case Type::Byte:
        return m_value.b;
    case Type::Short:
        return m_value.s;
    case Type::Int32:
        return m_value.i;
    case Type::Int64:
        return m_value.l;
    default:
        throwInvalid(opInt64, *this);
    }
}

Variant::operator double() const
{
    switch (m_type) {
    case Type::Null:
        return 0.0;
    case Type::Bool:
    case Type::Byte:
        return m_value.b;
    case Type::Short:
        return m_value.s;
    case Type::Int32:
        return m_value.i;
    case Type::Int64: {
        // JSON writes a whole double without a fraction and reads it back as an integer: one a
        // double holds exactly converts, so a double survives a write and a read; others throw.
        const double converted = static_cast<double>(m_value.l);
        if (converted >= -9223372036854775808.0 && converted < 9223372036854775808.0 &&
            static_cast<int64_t>(converted) == m_value.l)
            return converted;
        throwInvalid(opDouble, *this);
    }
    case Type::Float:
        return m_value.f;
    case Type::Double:
        return m_value.d;
    default:
        throwInvalid(opDouble, *this);
    }
}

Variant::operator float() const
{
    switch (m_type) {
    case Type::Null:
        return 0.0f;
    case Type::Bool:
    case Type::Byte:
        return m_value.b;
    case Type::Short:
        return m_value.s;
    case Type::Float:
        return m_value.f;
    default:
        throwInvalid(opFloat, *this);
    }
}

LongBinary& Variant::binary()
{
    if (m_type != Type::Binary)
        throwInvalid("Vorn::Variant::binary", *this);
    cloneExternalValue();
    return static_cast<ExtValueLongBinary*>(m_value.ext)->m_binary;
}

const LongBinary& Variant::binary() const
{
    if (m_type != Type::Binary)
        throwInvalid("Vorn::Variant::binary", *this);
    return static_cast<const ExtValueLongBinary*>(m_value.ext)->m_binary;
}

std::string_view Variant::string() const
{
    if (m_type != Type::String)
        throwInvalid("Vorn::Variant::string", *this);
    return static_cast<const ExtValueString*>(m_value.ext)->text();
}

const void* Variant::_rawData(int64_t* size) const
{
    switch (m_type) {
    case Type::Null:
        *size = 0;
        return nullptr;
    case Type::Bool:
    case Type::Byte:
        *size = 1;
        return &m_value.b;
    case Type::Short:
        *size = 2;
        return &m_value.s;
    case Type::Int32:
    case Type::Float:
    case Type::Time:
    case Type::Date:
        *size = 4;
        return &m_value.i;
    case Type::Int64:
    case Type::Double:
    case Type::Timestamp:
        *size = 8;
        return &m_value.l;
    case Type::String: {
        const auto* string = static_cast<const ExtValueString*>(m_value.ext);
        *size = static_cast<int64_t>(string->m_size);
        return string->chars();
    }
    case Type::Binary: {
        const LongBinary& binary = static_cast<const ExtValueLongBinary*>(m_value.ext)->m_binary;
        *size = binary.size();
        return binary.data();
    }
    default:
        throwInvalid("Vorn::Variant::_rawData", *this);
    }
}

void* Variant::_rawData(int64_t* size)
{
    if (m_type == Type::String || m_type == Type::Binary)
        cloneExternalValue();
    return const_cast<void*>(std::as_const(*this)._rawData(size));
}

// ---- equality -----------------------------------------------------------------------------------

bool Variant::operator==(const Variant& other) const
{
    if (m_type != other.m_type)
        return false;
    switch (m_type) {
    case Type::Null:
        return true;
    case Type::Bool:
    case Type::Byte:
        return m_value.b == other.m_value.b;
    case Type::Short:
        return m_value.s == other.m_value.s;
    case Type::Int32:
    case Type::Time:
    case Type::Date:
        return m_value.i == other.m_value.i;
    case Type::Int64:
        return m_value.l == other.m_value.l;
    case Type::Timestamp:
        return m_value.words[0] == other.m_value.words[0] && m_value.words[1] == other.m_value.words[1];
    case Type::Float:
        return m_value.f == other.m_value.f;
    case Type::Double:
        return m_value.d == other.m_value.d;
    case Type::String:
        return m_value.ext == other.m_value.ext || static_cast<const ExtValueString*>(m_value.ext)->text() ==
                                                       static_cast<const ExtValueString*>(other.m_value.ext)->text();
    case Type::Map: {
        const auto& left = static_cast<const ExtValueMap*>(m_value.ext)->m_members;
        const auto& right = static_cast<const ExtValueMap*>(other.m_value.ext)->m_members;
        if (left.size() != right.size())
            return false;
        for (size_t i = 0; i < left.size(); ++i) {
            if (left[i].first != right[i].first || !(left[i].second == right[i].second))
                return false;
        }
        return true;
    }
    default:
        throwInvalid(opEquals, *this);
    }
}

// ---- maps and vectors ---------------------------------------------------------------------------

Variant Variant::makeMap()
{
    return Variant(Type::Map);
}

Variant Variant::makeVector()
{
    return Variant(Type::Vector);
}

const Variant::Members& Variant::mapContent(const char* operation) const
{
    if (m_type != Type::Map)
        throwInvalid(operation, *this);
    return static_cast<const ExtValueMap*>(m_value.ext)->m_members;
}

const Variant::Elements& Variant::vectorContent(const char* operation) const
{
    if (m_type != Type::Vector)
        throwInvalid(operation, *this);
    return static_cast<const ExtValueVector*>(m_value.ext)->m_elements;
}

Variant::Members& Variant::mutableMap(const char* operation)
{
    if (m_type != Type::Map)
        throwInvalid(operation, *this);
    cloneExternalValue();
    return static_cast<ExtValueMap*>(m_value.ext)->m_members;
}

Variant::Elements& Variant::mutableVector(const char* operation)
{
    if (m_type != Type::Vector)
        throwInvalid(operation, *this);
    cloneExternalValue();
    return static_cast<ExtValueVector*>(m_value.ext)->m_elements;
}

namespace {

// Most maps (call params, replies, options) have a handful of members: up to this many, a scan
// that settles each member by its length, mostly, costs less than the byte comparisons of a
// binary search.
constexpr size_t scannedMembers = 8;

const Variant* findMember(const Variant::Members& members, std::string_view key)
{
    if (members.size() <= scannedMembers) {
        for (const Variant::Member& member : members) {
            if (Json::detail::sameBytes(member.first, key))
                return &member.second;
        }
        return nullptr;
    }
    auto it = lowerBound(members, key);
    if (it == members.end() || it->first != key)
        return nullptr;
    return &it->second;
}

const Variant& requireMember(const Variant::Members& members, std::string_view key)
{
    const Variant* member = findMember(members, key);
    if (member == nullptr)
        throw InvalidOperationException(
            format("Variant: key not set | key=%.*s", static_cast<int>(key.size()), key.data()));
    return *member;
}

[[noreturn]] void throwIndexNotSet(int index)
{
    throw InvalidOperationException(format("Variant: index not set | index=%d", index));
}

} // namespace

const Variant& Variant::operator[](const std::string& key) const
{
    return requireMember(mapContent(opIndex), key);
}

const Variant& Variant::operator[](const char* key) const
{
    return requireMember(mapContent(opIndex), key);
}

const Variant& Variant::operator[](int index) const
{
    const Elements& elements = vectorContent(opIndex);
    if (index < 0 || static_cast<size_t>(index) >= elements.size())
        throwIndexNotSet(index);
    return elements[static_cast<size_t>(index)];
}

Variant Variant::at(const std::string& key) const
{
    return (*this)[key];
}

const Variant* Variant::find(const std::string& key) const
{
    return findMember(mapContent("Vorn::Variant::find"), key);
}

Variant* Variant::findForUpdate(const std::string& key)
{
    Members& members = mutableMap("Vorn::Variant::find");
    auto it = lowerBound(members, key);
    if (it == members.end() || it->first != key)
        return nullptr;
    return &it->second;
}

const Variant* Variant::memberForValue(const std::string& key) const
{
    return findMember(mapContent("Vorn::Variant::contains"), key);
}

bool Variant::contains(const std::string& key) const
{
    return memberForValue(key) != nullptr;
}

bool Variant::contains(const std::string& key, Variant& out) const
{
    const Variant* member = memberForValue(key);
    if (member == nullptr)
        return false;
    out = *member;
    return true;
}

bool Variant::contains(const Variant& element) const
{
    for (const Variant& candidate : vectorContent("Vorn::Variant::contains")) {
        if (candidate.m_type == element.m_type && candidate == element)
            return true;
    }
    return false;
}

uint64_t Variant::size() const
{
    if (m_type == Type::Map)
        return static_cast<const ExtValueMap*>(m_value.ext)->m_members.size();
    if (m_type == Type::Vector)
        return static_cast<const ExtValueVector*>(m_value.ext)->m_elements.size();
    throwInvalid("Vorn::Variant::size", *this);
}

bool Variant::empty() const
{
    switch (m_type) {
    case Type::Null:
        return true;
    case Type::String:
        return static_cast<const ExtValueString*>(m_value.ext)->m_size == 0;
    case Type::Map:
        return static_cast<const ExtValueMap*>(m_value.ext)->m_members.empty();
    case Type::Vector:
        return static_cast<const ExtValueVector*>(m_value.ext)->m_elements.empty();
    default:
        throwInvalid("Vorn::Variant::empty", *this);
    }
}

Variant& Variant::push_back(const Variant& v)
{
    mutableVector("Vorn::Variant::push_back").push_back(v);
    return *this;
}

Variant& Variant::push_back(Variant&& v)
{
    mutableVector("Vorn::Variant::push_back").push_back(std::move(v));
    return *this;
}

void Variant::erase(int index)
{
    Elements& elements = mutableVector("Vorn::Variant::erase");
    if (index < 0 || static_cast<size_t>(index) >= elements.size())
        throwIndexNotSet(index);
    elements.erase(elements.begin() + index);
}

void Variant::erase(const std::string& key)
{
    Members& members = mutableMap("Vorn::Variant::erase");
    auto it = lowerBound(members, key);
    if (it != members.end() && it->first == key)
        members.erase(it);
}

Variant& Variant::setAt(const std::string& key, const Variant& v)
{
    storeMember("Vorn::Variant::setAt", key, Variant(v));
    return *this;
}

Variant& Variant::setAt(const std::string& key, Variant&& v)
{
    storeMember("Vorn::Variant::setAt", key, std::move(v));
    return *this;
}

Variant& Variant::insert_or_assign(const std::string& key, Variant&& v)
{
    return storeMember("Vorn::Variant::insert_or_assign", key, std::move(v));
}

Variant& Variant::storeMember(const char* operation, const std::string& key, Variant&& v)
{
    // Members are mostly added in key order: check the end before searching.
    Members& members = mutableMap(operation);
    if (members.empty() || members.back().first < key) {
        members.emplace_back(key, std::move(v));
        return members.back().second;
    }
    auto it = lowerBound(members, key);
    if (it->first == key) {
        it->second = std::move(v);
        return it->second;
    }
    return members.emplace(it, key, std::move(v))->second;
}

VariantIterator Variant::begin() const
{
    return VariantIterator(*this, true);
}

VariantIterator Variant::end() const
{
    return VariantIterator(*this, false);
}

VariantIterator::VariantIterator(const Variant& value, bool atBegin) : m_value(&value)
{
    if (!value.isMap() && !value.isVector())
        throw GenericException(
            format("Variant: You cannot iterate the type '%s'", Variant::typeToString(value.type()).c_str()));
    m_position = atBegin ? 0 : value.size();
}

} // namespace Vorn
