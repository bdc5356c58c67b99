#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>

#include "mqtt/client/time/clock.hpp"
#include "mqtt/client/transport/transport.hpp"
#include "platform/error.hpp"

namespace wattlark::testing {

struct MemoryLink;

// What an injected failure reads.
inline const Error kInjectedFailure{"injected failure"};

// Counts the reads and writes of the ends it is given to, across
// connections, and fails the n-th one (n from 1; 0: none).
struct FailureInjection {
  std::size_t failAt = 0;
  std::size_t operations = 0;
  // Whether the operation under way is the one to fail; counts it.
  bool Next() { return ++operations == failAt; }
};

// One end of an in-memory byte stream between the client and a scripted peer
// on the same io_context: what one end writes, the other reads. Each way holds
// at most a socket buffer's worth; a writer waits for room, so a peer that
// reads nothing stalls the writer as a TCP connection would. Close() is a FIN:
// the other end reads what was already written, then kEndOfStream, and its
// writes fail from then on.
//
// Failure injection: with InjectFailures, the n-th read or write (from 1,
// counted together) fails with kInjectedFailure and closes the stream, as a
// network that breaks at that very step.
class MemoryEnd final : public mqtt::client::transport::Transport {
 public:
  using TimePoint = mqtt::client::TimePoint;

  MemoryEnd(std::shared_ptr<MemoryLink> link, int side) : link_(std::move(link)), side_(side) {}

  // This end's reads and writes count against `injection` (which outlives it).
  void InjectFailures(FailureInjection* injection) { injection_ = injection; }
  ~MemoryEnd() override;

  boost::asio::awaitable<Result<std::size_t>> ReadSome(boost::asio::mutable_buffer buffer) override;
  boost::asio::awaitable<std::optional<Error>> WriteAll(boost::asio::const_buffer bytes) override;
  void Close() override;

  // For the scripted peer, which bounds its waits: past `deadline` with
  // nothing read (or no room to write), they fail with transport::kTimeout.
  boost::asio::awaitable<Result<std::size_t>> ReadSomeBy(boost::asio::mutable_buffer buffer,
                                                         TimePoint deadline);
  // Writes as much as there is room for, at least one byte.
  boost::asio::awaitable<Result<std::size_t>> WriteSomeBy(boost::asio::const_buffer bytes,
                                                          TimePoint deadline);

 private:
  // Whether an injected failure ends this operation (closing the stream).
  bool injectedFailure();

  std::shared_ptr<MemoryLink> link_;
  int side_;
  bool closed_ = false;
  FailureInjection* injection_ = nullptr;
};

struct MemoryPair {
  std::unique_ptr<MemoryEnd> client;
  std::unique_ptr<MemoryEnd> peer;
};

// Both ends of a new stream, on `executor`. `capacity` bounds the bytes
// written and not yet read, each way.
MemoryPair MakeMemoryPair(const boost::asio::any_io_executor& executor,
                          mqtt::client::Clock clock = {}, std::size_t capacity = 64 * 1024);

}  // namespace wattlark::testing
