// The in-memory stream the client's tests run on must behave as a TCP
// connection does where the client can tell: a close is a FIN, and a peer
// that reads nothing stalls the writer.

#include "support/memory_transport.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <string>

#include "support/run_coroutine.hpp"

namespace wattlark::testing {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using mqtt::client::transport::kClosed;
using mqtt::client::transport::kEndOfStream;
using mqtt::client::transport::kTimeout;

// Reads until the stream fails: what came, and the failure.
asio::awaitable<std::pair<std::string, Error>> readToEnd(MemoryEnd& end) {
  std::string got;
  char chunk[3];
  for (;;) {
    auto n = co_await end.ReadSome(asio::buffer(chunk));
    if (!n) co_return std::pair{got, n.error()};
    got.append(chunk, *n);
  }
}

TEST(MemoryTransport, ACloseIsAFinAfterWhatWasWritten) {
  asio::io_context io;
  auto ends = MakeMemoryPair(io.get_executor());
  auto written = RunFor(io, ends.client->WriteAll(asio::buffer(std::string("abcdefg"))));
  ASSERT_TRUE(written && !*written);
  ends.client->Close();
  auto read = RunFor(io, readToEnd(*ends.peer));
  ASSERT_TRUE(read);
  EXPECT_EQ(read->first, "abcdefg");
  EXPECT_TRUE(read->second.Is(kEndOfStream)) << read->second.Text();
  auto write = RunFor(io, ends.peer->WriteAll(asio::buffer(std::string("x"))));
  ASSERT_TRUE(write && *write) << "a write to a closed peer fails";
  auto own = RunFor(io, ends.client->WriteAll(asio::buffer(std::string("x"))));
  ASSERT_TRUE(own && *own);
  EXPECT_TRUE((*own)->Is(kClosed));
}

TEST(MemoryTransport, AWriterWaitsForRoomAndAPendingReadEndsOnClose) {
  asio::io_context io;
  auto ends = MakeMemoryPair(io.get_executor(), {}, 4);
  const std::string bytes = "0123456789";
  std::optional<std::optional<Error>> written;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        written = co_await ends.client->WriteAll(asio::buffer(bytes));
      },
      asio::detached);
  // Nothing read yet: four bytes fit, the writer waits.
  std::array<char, 16> buffer{};
  auto stalled = RunFor(
      io, ends.client->ReadSomeBy(asio::buffer(buffer), std::chrono::steady_clock::now() + 20ms));
  ASSERT_TRUE(stalled && !*stalled);
  EXPECT_TRUE(stalled->error().Is(kTimeout));
  EXPECT_FALSE(written);

  std::string got;
  while (got.size() < 10) {
    auto n = RunFor(io, ends.peer->ReadSome(asio::buffer(buffer)));
    ASSERT_TRUE(n && *n);
    EXPECT_LE(**n, 4u);
    got.append(buffer.data(), **n);
  }
  EXPECT_EQ(got, "0123456789");
  ASSERT_TRUE(written);
  EXPECT_FALSE(*written);

  // Close() ends our own pending read with kClosed.
  std::optional<Result<std::size_t>> pending;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        pending = co_await ends.peer->ReadSome(asio::buffer(buffer));
      },
      asio::detached);
  io.restart();
  io.poll();
  EXPECT_FALSE(pending);
  ends.peer->Close();
  io.restart();
  io.run_for(1s);
  ASSERT_TRUE(pending);
  ASSERT_FALSE(*pending);
  EXPECT_TRUE(pending->error().Is(kClosed));
}

}  // namespace
}  // namespace wattlark::testing
