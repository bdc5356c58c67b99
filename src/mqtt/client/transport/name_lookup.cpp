#include "mqtt/client/transport/name_lookup.hpp"

#include <netdb.h>
#include <pthread.h>
#include <sys/socket.h>

#include <atomic>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cerrno>
#include <cstring>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "mqtt/client/transport/no_throw.hpp"
#include "platform/lower_initial.hpp"
#include "platform/start_thread.hpp"

namespace wattlark::mqtt::client::transport {

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using Endpoints = std::vector<tcp::endpoint>;

// Lookups left to finish alone pile up while name servers stay silent, one
// per connection attempt; past this many the next attempt fails at once
// instead of starting yet another thread.
constexpr int kMaxLookupsInFlight = 8;
std::atomic<int> lookupsInFlight{0};

std::string lookupFailureReason(int status, int savedErrno) {
  switch (status) {
    case EAI_NONAME:
    case EAI_NODATA:
      return "no such host";
    case EAI_AGAIN:
      return "temporary failure in name resolution";
    case EAI_SYSTEM:
      return SystemReason(savedErrno);
    default: {
      std::string reason = ::gai_strerror(status);
      platform::LowerInitialUnlessAcronym(reason);
      return reason;
    }
  }
}

// The blocking call, for the lookup thread.
Result<Endpoints> resolve(const std::string& host, std::uint16_t port) {
  // No AI_ADDRCONFIG: it hides ::1 on a host whose only IPv6 address is the
  // loopback's, and an address family that cannot be reached only costs a
  // failed attempt that starts the next one at once.
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* list = nullptr;
  errno = 0;
  const int status = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &list);
  if (status != 0) return Fail(Error("lookup " + host + ": " + lookupFailureReason(status, errno)));
  Endpoints endpoints;
  for (const addrinfo* entry = list; entry != nullptr; entry = entry->ai_next) {
    if (entry->ai_family != AF_INET && entry->ai_family != AF_INET6) continue;
    tcp::endpoint endpoint;
    endpoint.resize(entry->ai_addrlen);
    std::memcpy(endpoint.data(), entry->ai_addr, entry->ai_addrlen);
    endpoints.push_back(endpoint);
  }
  ::freeaddrinfo(list);
  if (endpoints.empty()) return Fail(Error("lookup " + host + ": no such host"));
  return endpoints;
}

// What the waiting coroutine and the lookup thread share. Once the coroutine
// has given up, the thread must not touch the coroutine's executor or timer.
struct PendingLookup {
  std::mutex mutex;
  bool abandoned = false;                   // guarded by mutex
  std::optional<Result<Endpoints>> answer;  // guarded by mutex
  asio::any_io_executor executor;
  asio::steady_timer* answered = nullptr;  // cancelled on the executor to wake the coroutine
};

// Marks the lookup abandoned when the coroutine leaves, however it leaves
// (answer, deadline, or its frame destroyed with the io_context).
class AbandonOnExit {
 public:
  explicit AbandonOnExit(std::shared_ptr<PendingLookup> pending) : pending_(std::move(pending)) {}
  ~AbandonOnExit() {
    const std::lock_guard lock(pending_->mutex);
    pending_->abandoned = true;
  }
  AbandonOnExit(const AbandonOnExit&) = delete;
  AbandonOnExit& operator=(const AbandonOnExit&) = delete;

 private:
  std::shared_ptr<PendingLookup> pending_;
};

void lookUpOnThread(const std::shared_ptr<PendingLookup>& pending, const std::string& host,
                    std::uint16_t port) {
  auto answer = resolve(host, port);
  lookupsInFlight.fetch_sub(1);
  const std::lock_guard lock(pending->mutex);
  if (pending->abandoned) return;
  pending->answer = std::move(answer);
  asio::post(pending->executor, [pending] {
    const std::lock_guard onExecutor(pending->mutex);
    if (!pending->abandoned) pending->answered->cancel();
  });
}

std::optional<Error> startLookupThread(const std::shared_ptr<PendingLookup>& pending,
                                       const std::string& host, std::uint16_t port) {
  if (lookupsInFlight.fetch_add(1) >= kMaxLookupsInFlight) {
    lookupsInFlight.fetch_sub(1);
    return Error("lookup " + host + ": " + std::to_string(kMaxLookupsInFlight) +
                 " earlier lookups still unanswered");
  }
  auto thread = platform::StartThread(
      "lookup", [pending, host, port] { lookUpOnThread(pending, host, port); });
  if (!thread) {
    lookupsInFlight.fetch_sub(1);
    return Error::Wrap("lookup " + host + ": ", thread.error());
  }
  // For top -H and debuggers.
  ::pthread_setname_np(thread->native_handle(), "lookup");
  thread->detach();
  return std::nullopt;
}

// The lookups that coroutines of one execution context wait for, so that a
// stop can give them all up. Touched on that context's thread only.
class WaitingLookups : public asio::execution_context::service {
 public:
  using key_type = WaitingLookups;
  static inline asio::execution_context::id id;

  explicit WaitingLookups(asio::execution_context& context) : service(context) {}

  // While a coroutine waits on `answered`; `abandoned` is set before the
  // wait is cut short.
  struct Waiter {
    asio::steady_timer* answered;
    bool* abandoned;
  };

  std::list<Waiter>::iterator Add(Waiter waiter) { return waiters_.insert(waiters_.end(), waiter); }
  void Remove(std::list<Waiter>::iterator waiter) { waiters_.erase(waiter); }
  void AbandonAll() {
    for (const Waiter& waiter : waiters_) {
      *waiter.abandoned = true;
      waiter.answered->cancel();
    }
  }

 private:
  void shutdown() override {}

  std::list<Waiter> waiters_;
};

// Registers a waiting coroutine for the time of its wait.
class WaitingLookup {
 public:
  WaitingLookup(WaitingLookups& lookups, asio::steady_timer& answered)
      : lookups_(lookups), self_(lookups.Add({&answered, &abandoned_})) {}
  ~WaitingLookup() { lookups_.Remove(self_); }
  WaitingLookup(const WaitingLookup&) = delete;
  WaitingLookup& operator=(const WaitingLookup&) = delete;

  bool Abandoned() const { return abandoned_; }

 private:
  WaitingLookups& lookups_;
  bool abandoned_ = false;
  std::list<WaitingLookups::Waiter>::iterator self_;
};

}  // namespace

void AbandonLookups(asio::execution_context& context) {
  asio::use_service<WaitingLookups>(context).AbandonAll();
}

asio::awaitable<Result<Endpoints>> LookUp(const std::string& host, std::uint16_t port,
                                          Deadline& deadline) {
  const std::string stage = "lookup " + host;
  // An address needs no lookup, nor the thread's stack and malloc arena.
  boost::system::error_code notAddress;
  const auto address = asio::ip::make_address(host, notAddress);
  if (!notAddress) {
    // The lookup it replaces would have been cut short by a deadline already past.
    if (deadline.Due()) co_return Fail(deadline.TimeoutError(stage));
    co_return Endpoints{tcp::endpoint(address, port)};
  }

  const auto executor = co_await asio::this_coro::executor;
  asio::steady_timer answered(executor, std::chrono::steady_clock::time_point::max());
  auto pending = std::make_shared<PendingLookup>();
  pending->executor = executor;
  pending->answered = &answered;
  const AbandonOnExit abandonOnExit(pending);
  const AbortOnExpiry giveUpOnExpiry(deadline, [&answered] { answered.cancel(); });
  if (auto error = startLookupThread(pending, host, port)) co_return Fail(*error);

  const WaitingLookup waiting(
      asio::use_service<WaitingLookups>(asio::query(executor, asio::execution::context)), answered);
  co_await answered.async_wait(kNoThrow);
  if (waiting.Abandoned()) co_return Fail(Error(stage + ": abandoned at stop"));
  if (deadline.Passed()) co_return Fail(deadline.TimeoutError(stage));
  std::optional<Result<Endpoints>> answer;
  {
    const std::lock_guard lock(pending->mutex);
    answer = std::move(pending->answer);
  }
  if (!answer)
    co_return Fail(Error(stage + ": no answer"));  // cannot happen: only these two wake it
  co_return *std::move(answer);
}

}  // namespace wattlark::mqtt::client::transport
