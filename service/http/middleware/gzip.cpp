// The response compression middleware (gzip, best compression).
#include <zlib.h>

#include <algorithm>
#include <optional>

#include <boost/beast/http/field.hpp>

#include "service/http/middleware/middleware.h"

namespace httpmw {
namespace {

bool Contains(const std::string& text, const char* part) {
  return text.find(part) != std::string::npos;
}

// The extension of the last path element with its dot ("" for none).
std::string Extension(const std::string& path) {
  size_t slash = path.rfind('/');
  size_t dot = path.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
  return path.substr(dot);
}

bool ShouldCompress(const http::Context& c, const GzipSettings& settings) {
  if (!Contains(c.Header("Accept-Encoding"), "gzip") ||
      Contains(c.Header("Connection"), "Upgrade") ||
      Contains(c.Header("Accept"), "text/event-stream")) {
    return false;
  }
  const auto& ext = settings.ExcludedExtensions;
  if (std::find(ext.begin(), ext.end(), Extension(c.path())) != ext.end()) return false;
  for (const auto& prefix : settings.ExcludedPaths) {
    if (c.path().compare(0, prefix.size(), prefix) == 0) return false;
  }
  return true;
}

// The gzip stream of `in` at level 9; nullopt when zlib fails (the answer then goes unchanged).
std::optional<std::string> Compress(const std::string& in) {
  z_stream zs{};
  if (deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return std::nullopt;
  }
  std::string out(deflateBound(&zs, in.size()), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) return std::nullopt;
  return out;
}

}  // namespace

http::HandlerFunc GzipMiddleware(GzipSettings settings) {
  return [settings = std::move(settings)](http::Context& c) {
    if (!ShouldCompress(c, settings)) return;
    // Compresses the answer when it is sent, also when a handler answers later.
    c.OnAnswer([](http::Context& answered) {
      auto& res = answered.response();
      if (res.body().empty() ||
          res.find(boost::beast::http::field::content_encoding) != res.end()) {
        return;
      }
      auto packed = Compress(res.body());
      if (!packed) return;
      res.body() = std::move(*packed);
      res.set(boost::beast::http::field::content_encoding, "gzip");
      res.insert(boost::beast::http::field::vary, "Accept-Encoding");
    });
  };
}

}  // namespace httpmw
