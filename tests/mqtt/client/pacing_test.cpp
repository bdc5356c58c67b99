/*
 * Holds PauseBeforeNextPass to a table of how the last connection ended and how long it had
 * lasted. An empty input stands for no connection at all, and an empty result for no pause before
 * the next pass.
 */
#include "mqtt/client/pacing.hpp"

#include <gtest/gtest.h>

namespace wattlark::mqtt::client {
namespace {

using namespace std::chrono_literals;
using Cause = ConnectionEnd::Cause;

TEST(Pacing, PauseBeforeTheNextPassDependsOnHowTheLastOneEnded) {
  const ClientSettings settings;  // the product's: 10 s retry delay, 1 s pause
  struct Case {
    std::string name;
    std::optional<EndedConnection> ended;
    std::optional<std::chrono::milliseconds> pause;
  };
  // Among these cases uptime counts only for kLost, measured against the 1 s pause: 999 ms still
  // earns it, exactly 1 s does not.
  const Case cases[] = {
      {"no connection came up", std::nullopt, 10s},
      {"lost after a while", EndedConnection{Cause::kLost, 1min}, std::nullopt},
      {"lost just as the pause would end", EndedConnection{Cause::kLost, 1s}, std::nullopt},
      {"lost as soon as it was up", EndedConnection{Cause::kLost, 999ms}, 1s},
      {"a write failed after a while", EndedConnection{Cause::kSendFailed, 1min}, 1s},
      {"a write failed at once", EndedConnection{Cause::kSendFailed, 0ms}, 1s},
      {"taken over after a while", EndedConnection{Cause::kTakenOver, 1min}, 10s},
      {"taken over at once", EndedConnection{Cause::kTakenOver, 0ms}, 10s},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PauseBeforeNextPass(c.ended, settings), c.pause) << c.name;
  }
}

}  // namespace
}  // namespace wattlark::mqtt::client
