#pragma once

#include <chrono>

namespace wattlark::mqtt::client {

// The client's instants and spans: those of the steady clock, whichever
// clock (steady or simulated) tells them.
using TimePoint = std::chrono::steady_clock::time_point;
using Duration = std::chrono::steady_clock::duration;

}  // namespace wattlark::mqtt::client
