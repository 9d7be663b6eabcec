// Who asks for a command, a tag write or a batch run.
#pragma once

#include <string>

namespace bll {

struct Caller {
  std::string RequestType;  // "service" for platform services, else the HTTP Request-Type header
  std::string RemoteAddr;   // the client's IP address ("" for platform services)
  std::string ProjectID;
  std::string UserID;  // the subject of the caller's token
};

}  // namespace bll
