// Worker: one named thread that runs the functions handed to it one after another, in the order
// they were posted, and functions due after a delay. A driver gives it what must not run on
// gRPC's threads (see Handler in driverlink/driver_client.h): device I/O, answers that wait,
// reconnecting after a pause.
//
//   driverlink::Worker worker("device");
//   options.handler = [&worker](const driverlink::Request& req, const driverlink::Reply& reply) {
//     worker.Post([req, reply] { reply.Send(ReadDevice(req)); });
//   };
//   worker.After(std::chrono::seconds(1), [] { Reconnect(); });
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace driverlink {

class Worker {
 public:
  // Starts the thread, named `name` (at most 15 characters are kept).
  explicit Worker(const std::string& name = "driverlink");
  // Stop().
  ~Worker();
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // Runs `fn` on the worker after the functions posted before it. Dropped after Stop().
  void Post(std::function<void()> fn);
  // Runs `fn` on the worker once `delay` has passed (or later, after the function running then).
  // Dropped after Stop(), and when Stop() comes before it is due.
  void After(std::chrono::steady_clock::duration delay, std::function<void()> fn);

  // Takes no more functions, drops those not yet due, runs those already posted and joins the
  // thread. Idempotent; must not be called from a function running on this worker. A function
  // that throws ends the process, as it would on any std::thread.
  void Stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace driverlink
