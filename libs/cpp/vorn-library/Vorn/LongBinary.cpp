/*
 * Owns a new[]-allocated byte array and its size. Methods that replace the array free the old one
 * with delete[], and a size of 0 holds a null pointer.
 */
#include <Vorn/Exception.h>
#include <Vorn/LongBinary.h>

#include <algorithm>
#include <cstring>
#include <utility>

namespace Vorn {

namespace {

uint8_t* allocBytes(int size)
{
    if (size < 0)
        throw ArgumentException("LongBinary: negative size");
    return size == 0 ? nullptr : new uint8_t[static_cast<size_t>(size)];
}

} // namespace

LongBinary::LongBinary(int size) : m_size(size), m_data(allocBytes(size)) {}

LongBinary::~LongBinary()
{
    delete[] m_data;
}

LongBinary::LongBinary(LongBinary&& other) noexcept
    : m_size(std::exchange(other.m_size, 0)), m_data(std::exchange(other.m_data, nullptr))
{
}

LongBinary& LongBinary::operator=(LongBinary&& other) noexcept
{
    if (this != &other) {
        delete[] m_data;
        m_size = std::exchange(other.m_size, 0);
        m_data = std::exchange(other.m_data, nullptr);
    }
    return *this;
}

void LongBinary::alloc(int size)
{
    // Allocating before freeing means a throw for a negative size leaves the old array and size
    // untouched.
    uint8_t* fresh = allocBytes(size);
    delete[] m_data;
    m_data = fresh;
    m_size = size;
}

void LongBinary::realloc(int size)
{
    uint8_t* fresh = allocBytes(size);
    if (m_data && fresh)
        std::memcpy(fresh, m_data, static_cast<size_t>(std::min(m_size, size)));
    delete[] m_data;
    m_data = fresh;
    m_size = size;
}

void LongBinary::free()
{
    delete[] m_data;
    m_data = nullptr;
    m_size = 0;
}

void LongBinary::attach(void* data, int size)
{
    delete[] m_data;
    m_data = static_cast<uint8_t*>(data);
    // A null pointer forces the size to 0, whatever size was passed.
    m_size = data ? size : 0;
}

uint8_t* LongBinary::detach()
{
    m_size = 0;
    return std::exchange(m_data, nullptr);
}

} // namespace Vorn
