#include "mqtt/client/transport/connection_race.hpp"

#include <boost/asio/steady_timer.hpp>
#include <memory>
#include <optional>
#include <utility>

#include "mqtt/client/transport/io_error.hpp"
#include "mqtt/client/transport/no_throw.hpp"
#include "mqtt/client/transport/transport.hpp"

namespace wattlark::mqtt::client::transport {

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// The attempts of one race. Their handlers share it, so it lives until the
// last of them has run, whether or not the coroutine still waits.
class Race : public std::enable_shared_from_this<Race> {
 public:
  Race(const asio::any_io_executor& executor, std::vector<tcp::endpoint> endpoints,
       std::chrono::milliseconds attemptDelay)
      : executor_(executor),
        endpoints_(std::move(endpoints)),
        attemptDelay_(attemptDelay),
        nextAttemptTimer_(executor),
        finishedTimer_(executor, std::chrono::steady_clock::time_point::max()) {}

  void Start() { startNext(); }

  // Ends every attempt still under way; the race is lost.
  void Abort() { finish(); }

  asio::awaitable<void> Finished() {
    if (!finished_) co_await finishedTimer_.async_wait(kNoThrow);
  }

  std::optional<tcp::socket> TakeWinner() { return std::exchange(winner_, std::nullopt); }
  const boost::system::error_code& LastError() const { return lastError_; }

 private:
  void startNext() {
    while (next_ < endpoints_.size()) {
      const std::size_t index = next_++;
      auto& socket = *attempts_.emplace_back(std::make_unique<tcp::socket>(executor_));
      // Opened here rather than by async_connect, which would report a
      // failure to open (out of descriptors) as "operation canceled".
      boost::system::error_code openError;
      socket.open(endpoints_[index].protocol(), openError);
      if (openError) {
        lastError_ = openError;
        continue;  // an attempt that fails starts the next one at once
      }
      ++running_;
      socket.async_connect(endpoints_[index],
                           [self = shared_from_this(), index](const boost::system::error_code& ec) {
                             self->attemptEnded(index, ec);
                           });
      nextAttemptTimer_.expires_after(attemptDelay_);
      nextAttemptTimer_.async_wait(
          [self = shared_from_this(), started = next_](const boost::system::error_code& ec) {
            // Stale when a failure has started the next attempt meanwhile.
            if (!ec && !self->finished_ && self->next_ == started) self->startNext();
          });
      return;
    }
    if (running_ == 0) finish();
  }

  void attemptEnded(std::size_t index, const boost::system::error_code& ec) {
    --running_;
    if (finished_) return;
    if (!ec) {
      winner_ = std::move(*attempts_[index]);
      finish();
      return;
    }
    lastError_ = ec;
    boost::system::error_code ignored;
    attempts_[index]->close(ignored);
    if (next_ < endpoints_.size()) {
      startNext();
    } else if (running_ == 0) {
      finish();
    }
  }

  void finish() {
    if (finished_) return;
    finished_ = true;
    nextAttemptTimer_.cancel();
    // The losers; the winner's socket has been moved out and reads closed.
    for (auto& attempt : attempts_) {
      boost::system::error_code ignored;
      attempt->close(ignored);
    }
    finishedTimer_.cancel();
  }

  asio::any_io_executor executor_;
  std::vector<tcp::endpoint> endpoints_;
  std::chrono::milliseconds attemptDelay_;
  std::vector<std::unique_ptr<tcp::socket>> attempts_;  // one per endpoint started
  std::size_t next_ = 0;
  std::size_t running_ = 0;
  bool finished_ = false;
  std::optional<tcp::socket> winner_;
  boost::system::error_code lastError_;
  asio::steady_timer nextAttemptTimer_;
  asio::steady_timer finishedTimer_;  // never expires: finish() cancels it to wake the waiter
};

}  // namespace

std::vector<tcp::endpoint> InterleaveFamilies(std::vector<tcp::endpoint> endpoints) {
  if (endpoints.empty()) return endpoints;
  const auto firstFamily = endpoints.front().protocol();
  std::vector<tcp::endpoint> first;
  std::vector<tcp::endpoint> other;
  for (auto& endpoint : endpoints)
    (endpoint.protocol() == firstFamily ? first : other).push_back(endpoint);
  std::vector<tcp::endpoint> order;
  order.reserve(endpoints.size());
  for (std::size_t i = 0; i < first.size() || i < other.size(); ++i) {
    if (i < first.size()) order.push_back(first[i]);
    if (i < other.size()) order.push_back(other[i]);
  }
  return order;
}

asio::awaitable<Result<tcp::socket>> RaceConnect(std::vector<tcp::endpoint> endpoints,
                                                 Deadline& deadline,
                                                 std::chrono::milliseconds attemptDelay) {
  if (endpoints.empty()) co_return Fail(Error("no addresses"));
  if (deadline.Due()) co_return Fail(kTimeout);
  auto race = std::make_shared<Race>(co_await asio::this_coro::executor, std::move(endpoints),
                                     attemptDelay);
  const AbortOnExpiry abortOnExpiry(deadline, [race] { race->Abort(); });
  race->Start();
  co_await race->Finished();
  if (deadline.Passed()) co_return Fail(kTimeout);
  if (auto winner = race->TakeWinner()) co_return *std::move(winner);
  co_return Fail(Error(Reason(race->LastError())));
}

}  // namespace wattlark::mqtt::client::transport
