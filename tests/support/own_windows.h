#pragma once
// The program's own windows on the simulated desktop, as the tests use them.

#include "platform/sim/own_windows.h"

namespace vesk::test {
using sim::OwnWindowFilter;
using sim::physical_rect;
}  // namespace vesk::test
