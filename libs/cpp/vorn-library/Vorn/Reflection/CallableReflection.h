#pragma once

#include <cstddef>
#include <tuple>
#include <type_traits>

namespace Vorn::Reflection {

/// The result type and the parameter types of a callable: a function, a function pointer, a
/// pointer to member function, or a class with exactly one call operator (a lambda that is not
/// generic). `Result`, `Arguments` (a tuple), `arity` and `Argument<I>`.
template <class F> struct CallableReflection : CallableReflection<decltype(&std::remove_cvref_t<F>::operator())> {
};

template <class R, class... A> struct CallableReflection<R(A...)> {
    using Result = R;
    using Arguments = std::tuple<A...>;
    static constexpr std::size_t arity = sizeof...(A);
    template <std::size_t I> using Argument = std::tuple_element_t<I, Arguments>;
};

template <class R, class... A> struct CallableReflection<R(A...) noexcept> : CallableReflection<R(A...)> {
};
template <class R, class... A> struct CallableReflection<R (*)(A...)> : CallableReflection<R(A...)> {
};
template <class R, class... A> struct CallableReflection<R (*)(A...) noexcept> : CallableReflection<R(A...)> {
};
template <class C, class R, class... A> struct CallableReflection<R (C::*)(A...)> : CallableReflection<R(A...)> {
};
template <class C, class R, class... A> struct CallableReflection<R (C::*)(A...) const> : CallableReflection<R(A...)> {
};
template <class C, class R, class... A>
struct CallableReflection<R (C::*)(A...) noexcept> : CallableReflection<R(A...)> {
};
template <class C, class R, class... A>
struct CallableReflection<R (C::*)(A...) const noexcept> : CallableReflection<R(A...)> {
};

} // namespace Vorn::Reflection
