// The file pass and the etcd pass: sources, merge order, ENC(...) decoding and the settings store.
#include "service/config/scan.h"

#include <algorithm>
#include <chrono>

#include "base/context.h"
#include "logger/plain.h"
#include "service/config/sources.h"

namespace config {
namespace {

// Bound of the prefix read of the etcd pass, so that a stalled etcd cannot hold the start.
constexpr std::chrono::seconds kEtcdReadTimeout{30};

errors::Error Prefixed(std::string_view prefix, const errors::Error& cause) {
  return errors::Error::Newf("{}{}", prefix, cause.Text());
}

// The common end of both passes: ENC(...) decoding, then merging into the store.
errors::Result<Tree> FinishPass(Tree merged, std::string_view scanPrefix, SettingsStore& store) {
  DecodeEncodedValues(merged);
  if (!merged.is_object()) {
    return errors::Fail(
        errors::Error::Newf("{}settings of type {} are not a map", scanPrefix, merged.type_name()));
  }
  auto settings = store.Merge(merged);
  if (!settings) return errors::Fail(Prefixed("config merge err, ", settings.error()));
  return settings;
}

// Every key under `prefix`, in ascending key order, parsed by its extension and merged.
errors::Result<Tree> ReadEtcdDocuments(etcd::Client& client, const std::string& prefix) {
  auto ctx = base::Context::Background().WithTimeout(kEtcdReadTimeout);
  auto kvs = client.GetPrefix(ctx, prefix);
  if (!kvs) return errors::Fail(kvs.error());
  std::sort(kvs->begin(), kvs->end(), [](const auto& a, const auto& b) { return a.key < b.key; });
  Tree merged = Tree::object();
  for (const auto& kv : *kvs) {
    auto doc = ParseDocument(kv.key, kv.value);
    if (!doc) return errors::Fail(doc.error());
    MergeTree(merged, *doc);
  }
  return merged;
}

}  // namespace

errors::Result<Tree> ScanFileTree(const std::string& path, SettingsStore& store) {
  auto file = LoadFileSource(path);
  if (!file) return errors::Fail(Prefixed("config local load err, ", file.error()));
  Tree merged = std::move(*file);
  MergeTree(merged, LoadEnvironmentSource());
  return FinishPass(std::move(merged), "config local scan err, ", store);
}

errors::Result<Tree> ScanTree(const std::string& path, const std::string& etcdPrefix,
                              const etcd::Settings& settings, SettingsStore& store) {
  if (etcdPrefix.empty())
    return errors::Fail(errors::Error::New("get etcd config err, path invalid"));
  auto client = etcd::Client::New(settings);
  if (!client) return errors::Fail(Prefixed("config load err, ", client.error()));
  auto etcdDocs = ReadEtcdDocuments(**client, etcdPrefix);
  // The connection only served this read.
  if (auto closed = (*client)->Close(); !closed) {
    logger::PrintPlain("connect close err, " + closed.error().Text());
  }
  if (!etcdDocs) return errors::Fail(Prefixed("config load err, ", etcdDocs.error()));
  auto file = LoadFileSource(path);
  if (!file) return errors::Fail(Prefixed("config load err, ", file.error()));
  Tree merged = std::move(*etcdDocs);
  MergeTree(merged, *file);
  MergeTree(merged, LoadEnvironmentSource());
  return FinishPass(std::move(merged), "config scan err, ", store);
}

etcd::Settings ToEtcdSettings(const EtcdSection& section) {
  return etcd::Settings{section.Endpoints, section.DialTimeout, section.Username, section.Password};
}

}  // namespace config
