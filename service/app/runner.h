// Runner: starts the servers, registers the instance once they listen, and on stop deregisters
// and stops them, waiting for their calls in flight. Servers are seen through Transport so HTTP
// and gRPC are handled alike.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "errors/error.h"
#include "service/app/registrar.h"

namespace app {

class Transport {
 public:
  virtual ~Transport() = default;
  virtual errors::Status Start() = 0;
  virtual void Stop(std::chrono::seconds grace) = 0;
  // The URL other services reach this server at ("http://10.0.0.5:8080").
  virtual errors::Result<std::string> Endpoint() const = 0;
  // What it serves ("HTTP", "gRPC") and the address it listens on ("0.0.0.0:9090"), for the line
  // that says it is ready.
  virtual std::string Kind() const = 0;
  virtual std::string ListenAddress() const = 0;
  // No request is being handled now.
  virtual bool Idle() const = 0;
};

class Runner {
 public:
  Runner(std::string name, std::map<std::string, std::string> metadata,
         std::vector<std::shared_ptr<Transport>> servers, std::shared_ptr<Registrar> registrar);

  // Starts every server in order, then registers the instance (bounded by 10 seconds) and logs
  // one line per server, "<kind>服务已就绪，监听 <address>". On a failure the servers already
  // started are stopped again and the main record, if it was written, is removed, so that
  // nothing listens and nothing stays registered.
  errors::Status Start();
  // Deregisters (bounded by 10 seconds), then stops every server at once, each letting its calls
  // in flight finish for up to `grace`, and returns when all have stopped. The servers are
  // stopped even when deregistration fails; that failure is returned.
  errors::Status Stop(std::chrono::seconds grace);

  const ServiceInstance& instance() const { return instance_; }

 private:
  std::vector<std::shared_ptr<Transport>> servers_;
  std::shared_ptr<Registrar> registrar_;
  ServiceInstance instance_;
};

}  // namespace app
