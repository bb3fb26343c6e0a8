#pragma once

namespace Vorn::Json {

/// One data member of a struct and its JSON key. A struct whose JSON is written or read in more
/// than one place (its serializer and a hand-written fast path, say) lists its members, in the
/// order its serializer writes them, as a static `fields()`: the tests walk that list over every
/// path and check that it names every member, so a member added to the struct reaches each path or
/// fails the build or a test.
template <class Owner, class Member> struct Field {
    const char* key;
    Member Owner::*member;
};

template <class Owner, class Member> constexpr Field<Owner, Member> field(const char* key, Member Owner::*member)
{
    return {key, member};
}

} // namespace Vorn::Json
