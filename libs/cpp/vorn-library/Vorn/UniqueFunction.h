/*
 * Keeps a callable in place in a buffer of three pointers, or as a heap pointer in that same
 * buffer when it is too large, over-aligned or may throw on move. m_ops points to one constant
 * table per stored type and kind, and a null m_ops is what makes the object empty. Moves run the
 * table's relocate into the new buffer and then null the source's table pointer, so the source no
 * longer destroys the callable.
 */
#pragma once

#include <cstddef>
#include <functional>
#include <new>
#include <type_traits>
#include <utility>

namespace Vorn {

template <class Sig> class UniqueFunction;

/// A move-only, type-erased callable: empty, holding a small callable in place, or owning one on
/// the heap. Moving leaves the source empty; calling an empty one throws std::bad_function_call.
/// Not thread-safe: one owner at a time, as with any value.
template <class R, class... Args> class UniqueFunction<R(Args...)> {
    // 24 bytes where pointers are 8: a lambda capturing three pointers stays in place, one
    // capturing four goes to the heap.
    static constexpr std::size_t InlineSize = 3 * sizeof(void*);
    static constexpr std::size_t InlineAlign = alignof(std::max_align_t);

    struct Ops {
        R (*invoke)(void* storage, Args&&... args);
        // Moves the callable from `from` into the raw storage `to` and destroys the source.
        void (*relocate)(void* from, void* to) noexcept;
        void (*destroy)(void* storage) noexcept;
    };

    // Only nothrow-movable types go in place, because relocate is noexcept and runs inside the
    // noexcept move constructor and move assignment.
    template <class F>
    static constexpr bool fitsInline = sizeof(F) <= InlineSize &&
                                       alignof(F) <= InlineAlign&& std::is_nothrow_move_constructible_v<F>;

    template <class F> struct InlineOps {
        static F& get(void* s) { return *std::launder(static_cast<F*>(s)); }
        static R invoke(void* s, Args&&... args) { return std::invoke(get(s), std::forward<Args>(args)...); }
        static void relocate(void* from, void* to) noexcept
        {
            ::new (to) F(std::move(get(from)));
            get(from).~F();
        }
        static void destroy(void* s) noexcept { get(s).~F(); }
        static constexpr Ops ops{&invoke, &relocate, &destroy};
    };

    template <class F> struct HeapOps {
        static F*& get(void* s) { return *std::launder(static_cast<F**>(s)); }
        static R invoke(void* s, Args&&... args) { return std::invoke(*get(s), std::forward<Args>(args)...); }
        // Only the pointer moves; the callable stays where it was allocated, and takeFrom clears
        // the source's table so it is not deleted twice.
        static void relocate(void* from, void* to) noexcept { ::new (to) F*(get(from)); }
        static void destroy(void* s) noexcept { delete get(s); }
        static constexpr Ops ops{&invoke, &relocate, &destroy};
    };

public:
    UniqueFunction() noexcept = default;
    UniqueFunction(std::nullptr_t) noexcept {}

    template <class F, class D = std::decay_t<F>,
              class = std::enable_if_t<!std::is_same_v<D, UniqueFunction> && std::is_invocable_r_v<R, D&, Args...>>>
    UniqueFunction(F&& fn)
    {
        // A null function pointer, a null member pointer or an empty std::function leaves this one
        // empty, so operator bool reports it and a call throws bad_function_call.
        if constexpr (std::is_pointer_v<D> || std::is_member_pointer_v<D> || isStdFunction<D>::value) {
            if (!fn)
                return;
        }
        if constexpr (fitsInline<D>) {
            ::new (static_cast<void*>(&m_storage)) D(std::forward<F>(fn));
            m_ops = &InlineOps<D>::ops;
        } else {
            ::new (static_cast<void*>(&m_storage)) D*(new D(std::forward<F>(fn)));
            m_ops = &HeapOps<D>::ops;
        }
    }

    UniqueFunction(UniqueFunction&& other) noexcept { takeFrom(other); }

    UniqueFunction& operator=(UniqueFunction&& other) noexcept
    {
        if (this != &other) {
            reset();
            takeFrom(other);
        }
        return *this;
    }

    UniqueFunction& operator=(std::nullptr_t) noexcept
    {
        reset();
        return *this;
    }

    template <class F, class = std::enable_if_t<!std::is_same_v<std::decay_t<F>, UniqueFunction>>>
    UniqueFunction& operator=(F&& fn)
    {
        // Built in a temporary first: if allocation or the callable's constructor throws, this one
        // keeps its old callable; otherwise the old one dies with the temporary.
        UniqueFunction(std::forward<F>(fn)).swap(*this);
        return *this;
    }

    UniqueFunction(const UniqueFunction&) = delete;
    UniqueFunction& operator=(const UniqueFunction&) = delete;

    ~UniqueFunction() { reset(); }

    void swap(UniqueFunction& other) noexcept
    {
        UniqueFunction tmp(std::move(other));
        other = std::move(*this);
        *this = std::move(tmp);
    }

    explicit operator bool() const noexcept { return m_ops != nullptr; }

    R operator()(Args... args) const
    {
        if (!m_ops)
            throw std::bad_function_call();
        // Arguments arrive by value and go on as rvalues to invoke's Args&& parameters.
        return m_ops->invoke(const_cast<void*>(static_cast<const void*>(&m_storage)), std::forward<Args>(args)...);
    }

    /// Destroys the held callable (if any) and leaves this one empty.
    void reset() noexcept
    {
        if (m_ops) {
            const Ops* ops = m_ops;
            // Cleared before destroy, so anything the callable's destructor does with this object
            // finds it already empty.
            m_ops = nullptr;
            ops->destroy(&m_storage);
        }
    }

private:
    template <class T> struct isStdFunction : std::false_type {
    };
    template <class S> struct isStdFunction<std::function<S>> : std::true_type {
    };

    void takeFrom(UniqueFunction& other) noexcept
    {
        if (other.m_ops) {
            other.m_ops->relocate(&other.m_storage, &m_storage);
            m_ops = other.m_ops;
            other.m_ops = nullptr;
        }
    }

    alignas(InlineAlign) unsigned char m_storage[InlineSize];
    const Ops* m_ops = nullptr;
};

template <class Sig> bool operator==(const UniqueFunction<Sig>& fn, std::nullptr_t) noexcept
{
    return !fn;
}

} // namespace Vorn
