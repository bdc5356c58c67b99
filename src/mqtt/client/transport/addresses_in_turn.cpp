#include "mqtt/client/transport/addresses_in_turn.hpp"

#include <string>
#include <utility>

#include "mqtt/client/transport/connection_race.hpp"
#include "mqtt/client/transport/transport.hpp"

namespace wattlark::mqtt::client::transport {

boost::asio::awaitable<std::optional<Error>> TryAddressesInTurn(
    std::vector<boost::asio::ip::tcp::endpoint> addresses, const AddressAttempt& attempt) {
  if (addresses.empty()) co_return Error("no addresses");
  // The failures of the addresses tried before the current one, for the text.
  std::string earlier;
  const auto order = InterleaveFamilies(std::move(addresses));
  for (std::size_t i = 0; i < order.size(); ++i) {
    auto failure = co_await attempt(order[i]);
    if (!failure) co_return std::nullopt;
    const bool last = i + 1 == order.size();
    if (last || !failure->othersMayWork || failure->error.Is(kTimeout)) {
      if (earlier.empty()) co_return failure->error;
      co_return Error::Wrap(earlier + "; ", failure->error);
    }
    earlier += (earlier.empty() ? "" : "; ") + failure->error.Text();
  }
  co_return Error("no addresses");  // not reached: the last one returns above
}

}  // namespace wattlark::mqtt::client::transport
