// The outcome of comparing two values, shared by the query value order and
// the temporal library.
#pragma once

#include <cstdint>

namespace quilfen::base {

// Stored as a small integer it is -1, 0, 1, 2.
enum class Order : int8_t { Less = -1, Equal = 0, Greater = 1, Incomparable = 2 };

}  // namespace quilfen::base
