// The interactive API documentation: the swagger-ui viewer and the service's OpenAPI document
// (docs/openapi.yaml), both embedded into the binary at build time.
//
//   GET <base>/ and <base>        redirect to <base>/index.html
//   GET <base>/index.html         the viewer (models collapsed)
//   GET <base>/doc.yaml           the OpenAPI 3 document
//   GET <base>/swagger-ui.css, <base>/swagger-ui-bundle.js
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "service/http/engine.h"

namespace http {

struct EmbeddedFile {
  std::string_view name;
  std::string_view data;
};

// The embedded files (generated source).
std::span<const EmbeddedFile> SwaggerFiles();

// Installs GET "<base>/*any" (e.g. "/driver/swagger/*any"), after the middleware.
void RegisterSwagger(Engine& engine, const std::string& base);

}  // namespace http
