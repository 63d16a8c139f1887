#pragma once

#include <ostream>
#include <utility>

namespace testing_support {

// A parameterised case prints as its `name` in GoogleTest's messages. A test
// file brings this in with `using testing_support::operator<<;` in the
// namespace of its case types, where GoogleTest's lookup finds it. (An
// operator, not a PrintTo: a PrintTo template would tie with GoogleTest's own.)
template <typename Case, typename = decltype(std::declval<std::ostream&>() << std::declval<const Case&>().name)>
std::ostream& operator<<(std::ostream& os, const Case& c)
{
    return os << c.name;
}

}  // namespace testing_support
