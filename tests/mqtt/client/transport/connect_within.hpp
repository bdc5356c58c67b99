#pragma once

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <memory>
#include <string_view>

#include "mqtt/client/transport/connect.hpp"
#include "support/run_coroutine.hpp"

namespace wattlark::testing {

using mqtt::client::transport::Connect;
using mqtt::client::transport::ProxySettings;
using mqtt::client::transport::Transport;

// Connect, run on `io` until it finishes, with `timeout` as its deadline.
inline Result<std::unique_ptr<Transport>> ConnectWithin(
    boost::asio::io_context& io, std::string_view url, const ProxySettings& proxies = {},
    std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
  auto parsed = platform::Url::Parse(url);
  if (!parsed) return Fail(parsed.error());
  auto result =
      testing::RunFor(io, Connect(*parsed, proxies, std::chrono::steady_clock::now() + timeout),
                      timeout + std::chrono::seconds(5));
  if (!result) return Fail(Error("Connect did not return within its deadline"));
  return *std::move(result);
}

}  // namespace wattlark::testing
