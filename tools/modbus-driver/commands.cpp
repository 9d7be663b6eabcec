// Checking commands and tag writes against a record's tags.
#include "commands.h"

#include <fmt/format.h>

#include "codec.h"

namespace modbusdrv {
namespace {

using Json = nlohmann::json;

// The pointer returned leads into `record`, so the record must outlive it and any TagWrite built
// from it.
std::expected<const TagMap*, std::string> WritableTag(const RecordPlan& record,
                                                      const std::string& id) {
  const TagMap* tag = record.Find(id);
  if (tag == nullptr) {
    return std::unexpected(fmt::format("record \"{}\" of table \"{}\" has no tag \"{}\"", record.id,
                                       record.table, id));
  }
  if (!tag->writable) return std::unexpected(fmt::format("tag \"{}\" is not writable", id));
  return tag;
}

// Whether the tag can hold `value` (encoded as the device write would encode it).
std::expected<void, std::string> Fits(const TagMap& tag, const Json& value) {
  // Runs the same encoders as Device::Write and discards the result, so a value accepted here is
  // not refused later for its type or range.
  if (tag.type == ValueType::kBool) {
    if (auto bit = EncodeBit(value); !bit) return std::unexpected(bit.error());
  } else if (auto words = EncodeWords(tag, value); !words) {
    return std::unexpected(words.error());
  }
  return {};
}

std::expected<Json, std::string> Document(const std::string& text, const char* what) {
  // With exceptions turned off, malformed text gives a discarded value instead of a throw, so bad
  // JSON takes the same error path as a document that is not an object.
  Json doc = Json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) {
    return std::unexpected(fmt::format("the {} is not a JSON object", what));
  }
  return doc;
}

}  // namespace

std::expected<std::vector<TagWrite>, std::string> CommandWrites(const RecordPlan& record,
                                                                const std::string& command) {
  auto doc = Document(command, "command");
  if (!doc) return std::unexpected(doc.error());
  // The default makes a missing "params" look like an explicit null, so both return an empty list
  // here. An empty object passes through both loops with the same result.
  Json params = doc->value("params", Json());
  if (params.is_null()) return std::vector<TagWrite>{};
  if (!params.is_object()) {
    return std::unexpected("the command's \"params\" must be an object of tag ids and values");
  }
  // The first pass only checks. One unknown, read-only or unfitting tag refuses the whole command
  // before a single write is listed. A null value for a tag is refused too, since neither encoder
  // takes it.
  for (const auto& [id, value] : params.items()) {
    auto tag = WritableTag(record, id);
    if (!tag) return std::unexpected(tag.error());
    if (auto fits = Fits(**tag, value); !fits) {
      return std::unexpected(fmt::format("tag \"{}\": {}", id, fits.error()));
    }
  }
  // The second pass follows the record's tag list, not the object's keys: with tags a, b, c and
  // params {"c": 1, "a": 2} the writes are a = 2, then c = 1. Each value is copied, so it survives
  // the parsed document.
  std::vector<TagWrite> writes;
  for (const auto& tag : record.tags) {
    auto it = params.find(tag.id);
    if (it != params.end()) writes.push_back({&tag, *it});
  }
  return writes;
}

std::expected<TagWrite, std::string> TagWriteOf(const RecordPlan& record,
                                                const std::string& document) {
  auto doc = Document(document, "tag write");
  if (!doc) return std::unexpected(doc.error());
  auto id = doc->find("id");
  // The type is checked here because the conversion of `*id` to a string further down would throw
  // for any other JSON type.
  if (id == doc->end() || !id->is_string()) {
    return std::unexpected("the tag write names no tag \"id\"");
  }
  auto value = doc->find("params");
  // Unlike a command, where null params mean read-only, a tag write without a value has nothing to
  // do and is an error.
  if (value == doc->end() || value->is_null()) {
    return std::unexpected(fmt::format("the write of tag \"{}\" carries no value in \"params\"",
                                       id->get<std::string>()));
  }
  auto tag = WritableTag(record, *id);
  if (!tag) return std::unexpected(tag.error());
  if (auto fits = Fits(**tag, *value); !fits) {
    return std::unexpected(fmt::format("tag \"{}\": {}", (*tag)->id, fits.error()));
  }
  // The value is copied out of the local document, while the tag stays a pointer into the record.
  return TagWrite{*tag, *value};
}

}  // namespace modbusdrv
