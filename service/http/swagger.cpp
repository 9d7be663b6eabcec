// Serving the embedded documentation files.
#include "service/http/swagger.h"

#include "errors/codes.h"
#include "errors/response_error.h"
#include "service/http/helpers.h"

namespace http {
namespace {

// Serves files held in memory through a single wildcard GET route. The handler redirects the bare
// base path to the index page; for other paths it looks for an embedded file with exactly that
// name and answers with the content type derived from the extension. A name that matches no file
// gets a 404 error response.
std::string ContentType(std::string_view name) {
  auto ends = [&](std::string_view ext) {
    return name.size() >= ext.size() && name.substr(name.size() - ext.size()) == ext;
  };
  if (ends(".html")) return "text/html; charset=utf-8";
  if (ends(".css")) return "text/css; charset=utf-8";
  if (ends(".js")) return "application/javascript; charset=utf-8";
  if (ends(".yaml")) return "application/yaml; charset=utf-8";
  return "application/octet-stream";
}

}  // namespace

void RegisterSwagger(Engine& engine, const std::string& base) {
  engine.Handle("GET", base + "/*any", [base](Context& c) {
    std::string any = c.Param("any");
    if (any.empty() || any == "/") {
      c.SetHeader("Location", base + "/index.html");
      c.Write(301, "text/html; charset=utf-8", "");
      return c.Abort();
    }
    // The parameter starts with a slash, so "/doc.yaml" looks up "doc.yaml". `name` points into
    // `any`, which must stay alive and unchanged while it is used.
    std::string_view name = std::string_view(any).substr(1);
    for (const EmbeddedFile& file : SwaggerFiles()) {
      if (file.name == name) {
        c.Write(200, ContentType(name), std::string(file.data));
        return c.Abort();
      }
    }
    ResError(c, errors::NewResponse(404, errors::kCodeNotFound, nlohmann::json::object(),
                                    errors::kMsgNotFound));
  });
}

}  // namespace http
