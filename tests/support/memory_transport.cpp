/*
 * Joins two ends crosswise through a shared link of two bounded byte queues, so that what one end
 * appends the other takes out. Reads and writes are loops over the queue's state: each looks at
 * the flags, the bytes and the clock, then sleeps on a Wakeup that the opposite operation or
 * Close() notifies, and looks again. ReadSome and WriteAll are the same loops without a deadline,
 * behind the count of injected failures.
 */
#include "support/memory_transport.hpp"

#include <algorithm>
#include <string>

#include "mqtt/client/time/wakeup.hpp"

namespace wattlark::testing {

namespace asio = boost::asio;
using mqtt::client::Wakeup;
namespace transport = mqtt::client::transport;

// One way of the stream: end `i` reads ways[i] and writes ways[1 - i].
struct Way {
  Way(const asio::any_io_executor& executor, const mqtt::client::Clock& clock)
      : readable(executor, clock), writable(executor, clock) {}
  std::string bytes;
  bool writerClosed = false;  // the reader gets the rest, then the end of the stream
  bool readerClosed = false;  // the writer fails
  Wakeup readable;
  Wakeup writable;
};

struct MemoryLink {
  // Members are initialised in their order of declaration, so both ways take `time` before it is
  // moved into `clock`. Declared above `ways`, `clock` would leave them a moved-from value.
  MemoryLink(const asio::any_io_executor& executor, mqtt::client::Clock time, std::size_t bound)
      : ways{Way(executor, time), Way(executor, time)}, capacity(bound), clock(std::move(time)) {}
  Way ways[2];
  std::size_t capacity;
  mqtt::client::Clock clock;
};

namespace {

const Error kBrokenPipe{"write: broken pipe"};

}  // namespace

MemoryPair MakeMemoryPair(const asio::any_io_executor& executor, mqtt::client::Clock clock,
                          std::size_t capacity) {
  // Both ends own the link, so bytes written by an end that is already destroyed can still be read
  // by the other.
  auto link = std::make_shared<MemoryLink>(executor, std::move(clock), capacity);
  return {std::make_unique<MemoryEnd>(link, 0), std::make_unique<MemoryEnd>(link, 1)};
}

// Close() notifies timers, which throw only when the reactor fails to cancel; the test
// then ends (std::terminate), as a destructor cannot report it.
// NOLINTNEXTLINE(bugprone-exception-escape)
MemoryEnd::~MemoryEnd() {
  Close();
}

void MemoryEnd::Close() {
  // The destructor calls this again after an explicit Close() or an injected failure.
  if (closed_) return;
  closed_ = true;
  Way& in = link_->ways[side_];
  Way& out = link_->ways[1 - side_];
  // The flags are set before the notifications, as a woken loop decides by them alone.
  in.readerClosed = true;
  out.writerClosed = true;
  // Our own pending operations end with kClosed, the peer's as after a FIN.
  for (Way* way : {&in, &out}) {
    way->readable.Notify();
    way->writable.Notify();
  }
}

asio::awaitable<Result<std::size_t>> MemoryEnd::ReadSomeBy(asio::mutable_buffer buffer,
                                                           TimePoint deadline) {
  Way& in = link_->ways[side_];
  for (;;) {
    if (closed_) co_return Fail(transport::kClosed);
    if (buffer.size() == 0) co_return 0;
    // Queued bytes come before the end of the stream and the deadline, so a late read still gets
    // them. With 10 bytes queued, reads into a 4-byte buffer return 4, 4 and 2.
    if (!in.bytes.empty()) {
      const std::size_t n = std::min(buffer.size(), in.bytes.size());
      in.bytes.copy(static_cast<char*>(buffer.data()), n);
      in.bytes.erase(0, n);
      in.writable.Notify();
      co_return n;
    }
    if (in.writerClosed) co_return Fail(transport::kEndOfStream);
    if (link_->clock.Now() >= deadline) co_return Fail(transport::kTimeout);
    co_await in.readable.Wait(deadline);
  }
}

asio::awaitable<Result<std::size_t>> MemoryEnd::WriteSomeBy(asio::const_buffer bytes,
                                                            TimePoint deadline) {
  Way& out = link_->ways[1 - side_];
  for (;;) {
    if (closed_) co_return Fail(transport::kClosed);
    if (out.readerClosed) co_return Fail(kBrokenPipe);
    if (bytes.size() == 0) co_return 0;
    // The inner min keeps the unsigned subtraction from wrapping. With a capacity of 8 and 6 bytes
    // queued there is room for 2, so a 5-byte write returns 2.
    const std::size_t room = link_->capacity - std::min(link_->capacity, out.bytes.size());
    if (room > 0) {
      const std::size_t n = std::min(room, bytes.size());
      out.bytes.append(static_cast<const char*>(bytes.data()), n);
      out.readable.Notify();
      co_return n;
    }
    if (link_->clock.Now() >= deadline) co_return Fail(transport::kTimeout);
    co_await out.writable.Wait(deadline);
  }
}

bool MemoryEnd::injectedFailure() {
  // Next() comes last because it counts: operations on a closed end must not shift which one
  // fails.
  if (injection_ == nullptr || closed_ || !injection_->Next()) return false;
  Close();
  return true;
}

asio::awaitable<Result<std::size_t>> MemoryEnd::ReadSome(asio::mutable_buffer buffer) {
  if (injectedFailure()) co_return Fail(kInjectedFailure);
  co_return co_await ReadSomeBy(buffer, TimePoint::max());
}

asio::awaitable<std::optional<Error>> MemoryEnd::WriteAll(asio::const_buffer bytes) {
  // Counted once per call, however many pieces the loop below needs.
  if (injectedFailure()) co_return kInjectedFailure;
  while (bytes.size() > 0) {
    auto n = co_await WriteSomeBy(bytes, TimePoint::max());
    if (!n) co_return n.error();
    bytes += *n;
  }
  // An empty write skips the loop, so the closed end is reported here.
  if (closed_) co_return transport::kClosed;
  co_return std::nullopt;
}

}  // namespace wattlark::testing
