// The localisation middleware: the request's language for the message catalogue.
#include "service/http/helpers.h"
#include "service/http/middleware/middleware.h"

namespace httpmw {

// Loads the catalogue once and shares it read-only among the requests through the captured
// pointer. Each request gets a Localizer under kLocalizerKey; a `lang` value is stored as given,
// without matching it against the catalogue's languages.
errors::Result<http::HandlerFunc> I18nLocalize(const std::string& locale_dir) {
  auto loaded = errors::i18n::Catalogue::LoadDir(locale_dir);
  if (!loaded) return errors::Fail(loaded.error());
  auto catalogue = std::make_shared<const errors::i18n::Catalogue>(std::move(*loaded));
  return http::HandlerFunc([catalogue](http::Context& c) {
    std::string language = c.Query("lang");
    if (language.empty()) language = catalogue->RequestLanguage(c.Header("Accept-Language"));
    c.Set(http::kLocalizerKey, http::Localizer{catalogue, std::move(language)});
  });
}

}  // namespace httpmw
