// UnaryError: the innermost unary middleware, which turns a failing handler into an error reply.
//
// The reply is the platform's common `Response` record (status, code, info, detail) localized
// with the message catalogue of the locale directory, and the call itself succeeds. The record is
// written into the call's reply message through its wire form, so it fits every reply type that
// shares the field numbers 1-4 of `api.Response` (api.Response itself, driver.Response).
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <grpcpp/server_context.h>

#include "api/api.pb.h"
#include "errors/catalogue.h"
#include "errors/error.h"
#include "service/grpc/middleware/chain.h"

namespace grpcmw {

// Metadata key of the caller's language, and the language used when it is absent or empty.
inline constexpr char kLangMetadataKey[] = "lang";
inline constexpr char kDefaultCallLanguage[] = "zh";

// Loads every language file of `locale_dir` (errors/catalogue.h) and returns the middleware. A
// directory that cannot be listed, a file name that is no language tag, or a file that cannot be
// read or parsed is an error (the service does not start).
errors::Result<UnaryMiddleware> UnaryError(const std::string& locale_dir);
// The middleware over an already loaded catalogue.
UnaryMiddleware UnaryError(std::shared_ptr<const errors::i18n::Catalogue> catalogue);

// The language of a call: the first "lang" metadata value, "zh" when absent or empty.
std::string CallLanguage(const grpc::ServerContext& server);

// The error reply for a handler error `err` in language `lang`. With a catalogue language for
// `lang`: code = the error's code, info = the catalogue text for the code filled with the error's
// data, else the error's message. Without one: code = 400, info = the error's message. detail is
// always the handler error's text; status stays false.
api::Response ErrorReply(const errors::i18n::Catalogue& catalogue, std::string_view lang,
                         const errors::Error& err);

}  // namespace grpcmw
