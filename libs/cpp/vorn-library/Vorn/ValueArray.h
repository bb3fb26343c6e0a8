#pragma once

// The element array of a map or vector value, as mapContent() and vectorContent() give it.

#include <algorithm>
#include <cstddef>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>

namespace Vorn {

struct VariantAccess;

/// A contiguous array that starts in room its block was made with: a parsed document's maps and
/// vectors are made at their final size, in one piece with their block, so a container costs one
/// allocation instead of two. Growing past that room moves the elements to the heap.
/// Elements must be nothrow movable.
template <class T> class ValueArray {
    static_assert(std::is_nothrow_move_constructible_v<T>);

public:
    using value_type = T;
    using size_type = std::size_t;
    using iterator = T*;
    using const_iterator = const T*;

    ValueArray() noexcept = default;
    /// Empty, with room for `capacity` elements at `room` (owned by the caller).
    ValueArray(T* room, std::size_t capacity) noexcept : m_data(room), m_capacity(capacity), m_room(room) {}
    ValueArray(const ValueArray&) = delete;
    ValueArray& operator=(const ValueArray&) = delete;
    ~ValueArray()
    {
        std::destroy_n(m_data, m_size);
        releaseStorage();
    }

    std::size_t size() const noexcept { return m_size; }
    bool empty() const noexcept { return m_size == 0; }
    T* data() noexcept { return m_data; }
    const T* data() const noexcept { return m_data; }
    T* begin() noexcept { return m_data; }
    T* end() noexcept { return m_data + m_size; }
    const T* begin() const noexcept { return m_data; }
    const T* end() const noexcept { return m_data + m_size; }
    T& operator[](std::size_t index) noexcept { return m_data[index]; }
    const T& operator[](std::size_t index) const noexcept { return m_data[index]; }
    T& front() noexcept { return m_data[0]; }
    const T& front() const noexcept { return m_data[0]; }
    T& back() noexcept { return m_data[m_size - 1]; }
    const T& back() const noexcept { return m_data[m_size - 1]; }

    /// The arguments may name an element of this array.
    template <class... Args> T& emplace_back(Args&&... args)
    {
        if (m_size < m_capacity) [[likely]] {
            T* element = ::new (static_cast<void*>(m_data + m_size)) T(std::forward<Args>(args)...);
            ++m_size;
            return *element;
        }
        return emplaceBackGrowing(std::forward<Args>(args)...);
    }
    void push_back(const T& value) { emplace_back(value); }
    void push_back(T&& value) { emplace_back(std::move(value)); }

    /// Inserts before `position` and returns the new element.
    template <class... Args> T* emplace(T* position, Args&&... args)
    {
        const auto index = static_cast<std::size_t>(position - m_data);
        T value(std::forward<Args>(args)...);
        if (index == m_size)
            return &emplace_back(std::move(value));
        emplace_back(std::move(m_data[m_size - 1]));
        std::move_backward(m_data + index, m_data + m_size - 2, m_data + m_size - 1);
        m_data[index] = std::move(value);
        return m_data + index;
    }

    T* erase(T* position)
    {
        std::move(position + 1, m_data + m_size, position);
        --m_size;
        std::destroy_at(m_data + m_size);
        return position;
    }

private:
    friend struct VariantAccess;

    /// The new element is made in new heap storage before the old elements move there, so
    /// arguments naming one of them are still valid. Kept out of line: emplace_back's common case
    /// is small.
    template <class... Args> __attribute__((noinline)) T& emplaceBackGrowing(Args&&... args)
    {
        const std::size_t capacity = std::max<std::size_t>(4, m_capacity * 2);
        T* fresh = static_cast<T*>(::operator new(capacity * sizeof(T)));
        try {
            ::new (static_cast<void*>(fresh + m_size)) T(std::forward<Args>(args)...);
        } catch (...) {
            ::operator delete(fresh);
            throw;
        }
        std::uninitialized_move_n(m_data, m_size, fresh);
        std::destroy_n(m_data, m_size);
        releaseStorage();
        m_data = fresh;
        m_capacity = capacity;
        return m_data[m_size++];
    }

    void releaseStorage() noexcept
    {
        if (m_data != m_room)
            ::operator delete(m_data);
    }

    T* m_data = nullptr;
    std::size_t m_size = 0;
    std::size_t m_capacity = 0;
    T* m_room = nullptr;
};

} // namespace Vorn
