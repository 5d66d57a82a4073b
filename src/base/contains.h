#pragma once

// Membership in a sequence, for the short lists (allowed keys, cited ids, excluded names) where a
// set would cost more than it saves.

#include <algorithm>
#include <iterator>

namespace tallwick {

template <typename Range, typename Value>
bool contains(const Range& range, const Value& value) {
    return std::find(std::begin(range), std::end(range), value) != std::end(range);
}

}  // namespace tallwick
