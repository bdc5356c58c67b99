#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>

#include "mqtt/client/transport/transport.hpp"
#include "platform/error.hpp"

namespace wattlark::testing {

struct MemoryLink;

// One end of an in-memory byte stream between the client and a scripted peer
// on the same io_context: what one end writes, the other reads. Each way holds
// at most a socket buffer's worth; a writer waits for room, so a peer that
// reads nothing stalls the writer as a TCP connection would. Close() is a FIN:
// the other end reads what was already written, then kEndOfStream, and its
// writes fail from then on.
class MemoryEnd final : public mqtt::transport::Transport {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  MemoryEnd(std::shared_ptr<MemoryLink> link, int side) : link_(std::move(link)), side_(side) {}
  ~MemoryEnd() override;

  boost::asio::awaitable<Result<std::size_t>> ReadSome(
      boost::asio::mutable_buffer buffer) override {
    return ReadSomeBy(buffer, TimePoint::max());
  }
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
  std::shared_ptr<MemoryLink> link_;
  int side_;
  bool closed_ = false;
};

struct MemoryPair {
  std::unique_ptr<MemoryEnd> client;
  std::unique_ptr<MemoryEnd> peer;
};

// Both ends of a new stream, on `executor`. `capacity` bounds the bytes
// written and not yet read, each way.
MemoryPair MakeMemoryPair(const boost::asio::any_io_executor& executor,
                          std::size_t capacity = 64 * 1024);

}  // namespace wattlark::testing
