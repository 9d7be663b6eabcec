// The two loading passes of a service's configuration.
//
// ScanFile (file pass): the file or directory at `path`, then the process environment.
// Scan (etcd pass): every etcd key under `etcdPrefix` (one document each, in ascending key order,
// its format the key's extension), then the file, then the environment.
// Each pass merges its sources in that order (later sources win on keys written in the same
// case), decodes ENC(...) texts, merges the result into the settings store and decodes the whole
// store into `target`. A failure comes back with the text the process prints before it stops:
//   file pass: "config local load err, <cause>", "config local scan err, <cause>"
//   etcd pass: "get etcd config err, path invalid" (empty prefix), "config load err, <cause>"
//              (a source, including an unreachable etcd), "config scan err, <cause>"
//   both:      "config merge err, <cause>", "config decode err, <cause>"
// A failure to close the etcd connection is printed through the plain process log as "connect close
// err, " followed by the error, and the pass goes on.
#pragma once

#include <string>

#include "errors/error.h"
#include "service/config/app.h"
#include "service/config/decode.h"
#include "service/config/settings_store.h"
#include "service/config/tree.h"
#include "service/etcd/client.h"

namespace config {

// The file pass up to the store: returns the store's settings after merging.
errors::Result<Tree> ScanFileTree(const std::string& path, SettingsStore& store);
// The etcd pass up to the store. Connects with `settings` (a blocking dial) and closes the
// connection before returning.
errors::Result<Tree> ScanTree(const std::string& path, const std::string& etcdPrefix,
                              const etcd::Settings& settings, SettingsStore& store);

// Decodes the store's settings into `target`; a failure reads "config decode err, <cause>".
template <Section T>
errors::Status DecodeSettings(const Tree& settings, T& target) {
  auto st = Decode(settings, target);
  if (!st) return errors::Fail(errors::Error::Newf("config decode err, {}", st.error().Text()));
  return {};
}

template <Section T>
errors::Status ScanFile(const std::string& path, T& target,
                        SettingsStore& store = ProcessSettings()) {
  auto settings = ScanFileTree(path, store);
  if (!settings) return errors::Fail(settings.error());
  return DecodeSettings(*settings, target);
}

template <Section T>
errors::Status Scan(const std::string& path, const std::string& etcdPrefix,
                    const etcd::Settings& etcdSettings, T& target,
                    SettingsStore& store = ProcessSettings()) {
  auto settings = ScanTree(path, etcdPrefix, etcdSettings, store);
  if (!settings) return errors::Fail(settings.error());
  return DecodeSettings(*settings, target);
}

// The etcd client settings of an `Etcd` section.
etcd::Settings ToEtcdSettings(const EtcdSection& section);

}  // namespace config
