/*
 * Owns the thread that runs the io_context, and turns failures to make either into error values.
 * Destruction stops the context before joining, since Join alone would wait for as long as work
 * remains.
 */
#include "mqtt/client/client_thread.hpp"

#include <pthread.h>

#include <boost/system/system_error.hpp>
#include <new>

#include "mqtt/client/transport/io_error.hpp"
#include "platform/start_thread.hpp"

namespace wattlark::mqtt::client {

Result<std::unique_ptr<ClientThread>> ClientThread::New() {
  try {
    return std::unique_ptr<ClientThread>(new ClientThread());
  } catch (const boost::system::system_error& failure) {
    return Fail(Error("make the connection manager: " + transport::Reason(failure.code())));
  } catch (const std::bad_alloc&) {
    return Fail(Error("make the connection manager: out of memory"));
  }
}

ClientThread::~ClientThread() {
  Halt();
  Join();
}

std::optional<Error> ClientThread::Start(platform::FatalReport& fatal) {
  // A second call while the thread is still joinable starts nothing and reports success.
  if (thread_.joinable()) return std::nullopt;
  auto thread = platform::StartThread("mqtt", [this, &fatal] {
    platform::RunReporting(fatal, "mqtt thread", [this] { io_.run(); });
  });
  if (!thread) return thread.error();
  thread_ = std::move(*thread);
  // For top -H and debuggers.
  ::pthread_setname_np(thread_.native_handle(), "mqtt");
  return std::nullopt;
}

void ClientThread::Join() {
  // A thread cannot join itself, so a call from a handler running on it returns without waiting.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

}  // namespace wattlark::mqtt::client
