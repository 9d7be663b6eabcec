// DriverAPI: the REST handlers of the driver operations under /driver/driver and
// /driver/installInfo:
//
//   POST /driver/driver/:id/change/config  Reload          reload group :id; {"status":"OK"}
//   GET  /driver/driver/list               FindDrivers     connected drivers [{id, name}]
//   POST /driver/driver/command            Run             runs a command; the driver's answer
//   POST /driver/driver/batchRun           BatchRun        starts a batch run; its id (string)
//   GET  /driver/driver/batchRunLog/:id    GetBatchRunLog  the batch's log ({} when unknown)
//   POST /driver/driver/:id/tag            WriteTag        writes the body's tag (:id unread)
//   GET  /driver/driver/:id/schema         Schema          schema text of driver type :id, sent
//                                                          as application/javascript, unencoded
//   POST /driver/driver/:id/debug          Debug           raw body to group :id's running
//                                                          instance; the driver's answer
//   GET  /driver/driver                    Query           backend catalogue; header `count`
//   GET  /driver/installInfo/:id           GetInstallInfo  installation progress
//   POST /driver/driver/install            Install         {"id"} of the new installation
//
// Commands, tag writes and batch runs need a valid token (its subject is the caller); they also
// pass the Request-Type header and the client's IP on. Every failure is answered with the
// response error it carries (http::ResError without a status override). Handlers keep no state between requests and may run on any number of threads.
#pragma once

#include <memory>

#include "internal/bll/driver.h"
#include "service/auth/auther.h"
#include "service/http/engine.h"

namespace api {

class DriverAPI : public std::enable_shared_from_this<DriverAPI> {
 public:
  // driver: the driver-operations object; auth: the token verifier that names a caller.
  DriverAPI(std::shared_ptr<bll::Driver> driver, std::shared_ptr<auth::Auther> auth);

  // Installs the routes above. The routes share the ownership of this object (it must be held by
  // a shared_ptr), so it lives as long as the engine serves them.
  void Register(http::Engine& engine);

  void Reload(http::Context& c);
  void FindDrivers(http::Context& c);
  void Run(http::Context& c);
  void BatchRun(http::Context& c);
  void GetBatchRunLog(http::Context& c);
  void WriteTag(http::Context& c);
  void Schema(http::Context& c);
  void Debug(http::Context& c);
  void Query(http::Context& c);
  void GetInstallInfo(http::Context& c);
  // Runs with a fresh background context: an installation, once asked for, is not given up
  // because its caller went away.
  void Install(http::Context& c);

  const std::shared_ptr<bll::Driver> Driver;
  const std::shared_ptr<auth::Auther> Auth;

 private:
  // The caller of a command, tag write or batch run: project, token subject, Request-Type, IP.
  errors::Result<bll::Caller> CallerOf(http::Context& c) const;
};

}  // namespace api
