#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <memory>
#include <optional>
#include <thread>

#include "platform/error.hpp"
#include "platform/fatal_report.hpp"

namespace wattlark::mqtt::client {

// The client's one thread, "mqtt", running one io_context: the connection
// cycle and everything it starts run there, and nowhere else.
class ClientThread {
 public:
  // Fails for a process out of descriptors or memory.
  static Result<std::unique_ptr<ClientThread>> New();

  // Stops the io_context and waits for the thread.
  ~ClientThread();
  ClientThread(const ClientThread&) = delete;
  ClientThread& operator=(const ClientThread&) = delete;

  boost::asio::any_io_executor Executor() { return io_.get_executor(); }

  // Runs the io_context on a new thread. Once only. Fails when no thread can
  // be made. A handler that throws ends the run, and goes to `fatal` (which
  // outlives the thread) as "mqtt thread" failing.
  std::optional<Error> Start(platform::FatalReport& fatal);
  // Ends the run as soon as the handler under way returns; any thread.
  void Halt() { io_.stop(); }
  // Waits until the run has ended (Halt, or nothing left to run).
  void Join();

 private:
  ClientThread() = default;

  boost::asio::io_context io_{1};
  std::thread thread_;
};

}  // namespace wattlark::mqtt::client
