// Recording of received calls as JSON lines.
#include "recorder.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/reflection.h>

#include "base/json.h"

namespace platformsim {

// Walks the message's descriptor through reflection, so a new request type needs no code here.
// Plain fields that were not set appear with their default values.
nlohmann::json MessageJSON(const google::protobuf::Message& msg) {
  using google::protobuf::FieldDescriptor;
  nlohmann::json out = nlohmann::json::object();
  const auto* desc = msg.GetDescriptor();
  const auto* refl = msg.GetReflection();
  for (int i = 0; i < desc->field_count(); ++i) {
    const FieldDescriptor* f = desc->field(i);
    if (f->is_repeated()) continue;  // none of the simulated requests repeat a field
    switch (f->cpp_type()) {
      case FieldDescriptor::CPPTYPE_STRING: {
        std::string v = refl->GetString(msg, f);
        if (f->type() == FieldDescriptor::TYPE_BYTES) {
          // Bounded nesting: a deeper document is recorded as its text, never dumped deep.
          auto parsed = base::ParseJSON(v);
          out[f->name()] = parsed ? std::move(*parsed) : nlohmann::json(v);
        } else {
          out[f->name()] = v;
        }
        break;
      }
      case FieldDescriptor::CPPTYPE_BOOL:
        out[f->name()] = refl->GetBool(msg, f);
        break;
      case FieldDescriptor::CPPTYPE_INT32:
        out[f->name()] = refl->GetInt32(msg, f);
        break;
      case FieldDescriptor::CPPTYPE_INT64:
        out[f->name()] = refl->GetInt64(msg, f);
        break;
      // Fields of other kinds, such as nested messages, enums and floating-point numbers, are left
      // out of the record.
      default:
        break;
    }
  }
  return out;
}

Recorder::Recorder(const std::string& path) {
  // Appending keeps the lines of earlier runs, though seq starts again from 1 in each new
  // Recorder.
  if (!path.empty()) out_.open(path, std::ios::app);
}

void Recorder::Record(nlohmann::json entry) {
  // The lock covers both numbering and writing, so concurrent calls produce whole lines in seq
  // order.
  std::lock_guard lock(mu_);
  entry["seq"] = ++seq_;
  if (out_.is_open()) {
    // Invalid UTF-8 is replaced instead of making dump throw, which matters because unparsed bytes
    // are stored as text.
    out_ << entry.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << '\n';
    out_.flush();
  }
}

}  // namespace platformsim
