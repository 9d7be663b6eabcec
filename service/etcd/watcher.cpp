// PrefixWatch: read, report the difference, follow the watch stream, start over when it breaks.
#include "service/etcd/watcher.h"

#include <fmt/format.h>

#include "base/thread_name.h"

namespace etcd::internal {
namespace {

// Pause between a broken stream (or failed read) and the next read.
constexpr auto kWatchRetry = std::chrono::milliseconds(500);
// Bound of one read of the prefix.
constexpr auto kReadTimeout = std::chrono::seconds(5);

}  // namespace

std::shared_ptr<PrefixWatch> PrefixWatch::Start(std::shared_ptr<Conn> conn, std::string prefix,
                                                Client::WatchFn fn) {
  std::shared_ptr<PrefixWatch> w(
      new PrefixWatch(std::move(conn), std::move(prefix), std::move(fn)));
  std::lock_guard lock(w->mu_);
  w->thread_ = std::thread([w] {
    base::NameThisThread("etcd-watch");
    w->Run();
  });
  return w;
}

void PrefixWatch::Stop() {
  std::thread t;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    if (cancel_) cancel_();
    t = std::move(thread_);
  }
  cv_.notify_all();
  gate_.Stop();
  if (!t.joinable()) return;
  // Stopped from its own callback: the thread ends by itself once the callback returns.
  if (t.get_id() == std::this_thread::get_id()) {
    t.detach();
  } else {
    t.join();
  }
}

void PrefixWatch::Run() {
  for (;;) {
    if (auto revision = Sync()) Follow(*revision + 1);
    if (!Pause(kWatchRetry)) return;
  }
}

std::optional<int64_t> PrefixWatch::Sync() {
  auto [ctx, cancel] = base::Context::Background().WithTimeout(kReadTimeout).WithCancel();
  if (!SetCancel(cancel)) return std::nullopt;
  auto resp = conn_->RangePrefix(ctx, prefix_);
  SetCancel(nullptr);
  if (!resp) return std::nullopt;
  std::map<std::string, int64_t> seen;
  for (const auto& kv : resp->kvs()) seen.emplace(kv.key(), kv.mod_revision());
  // Deletions first: `known_` changes under the loop.
  std::vector<std::string> vanished;
  for (const auto& [key, rev] : known_) {
    if (!seen.contains(key)) vanished.push_back(key);
  }
  for (const auto& key : vanished) {
    if (!Emit(WatchEvent::Type::kDelete, key, "", 0)) return std::nullopt;
  }
  for (const auto& kv : resp->kvs()) {
    auto it = known_.find(kv.key());
    if (it != known_.end() && it->second == kv.mod_revision()) continue;
    if (!Emit(WatchEvent::Type::kPut, kv.key(), kv.value(), kv.mod_revision())) {
      return std::nullopt;
    }
  }
  return resp->header().revision();
}

void PrefixWatch::Follow(int64_t revision) {
  // Wait for a connected endpoint in short turns, so that another endpoint that connects first
  // is taken and Stop is noticed.
  Endpoint* ep = nullptr;
  while (ep == nullptr) {
    {
      std::lock_guard lock(mu_);
      if (stopping_) return;
    }
    Endpoint& candidate = conn_->Current();
    if (conn_->WaitReady(candidate, kWatchRetry)) ep = &candidate;
  }
  grpc::ClientContext cc;
  conn_->PrepareStream(cc, false);
  if (!SetCancel([&cc] { cc.TryCancel(); })) return;
  auto rw = ep->watch->Watch(&cc);
  etcdserverpb::WatchRequest req;
  auto* create = req.mutable_create_request();
  create->set_key(PrefixStart(prefix_));
  create->set_range_end(PrefixEnd(prefix_));
  create->set_start_revision(revision);
  if (rw->Write(req)) {
    etcdserverpb::WatchResponse resp;
    bool running = true;
    while (running && rw->Read(&resp)) {
      // A cancelled watch (e.g. its revision was compacted away) starts over with a fresh read.
      if (resp.canceled() || resp.compact_revision() != 0) break;
      for (const auto& ev : resp.events()) {
        bool del = ev.type() == etcdserverpb::Event::DELETE;
        running = Emit(del ? WatchEvent::Type::kDelete : WatchEvent::Type::kPut, ev.kv().key(),
                       del ? std::string() : ev.kv().value(), ev.kv().mod_revision());
        if (!running) break;
      }
    }
  }
  SetCancel(nullptr);
  cc.TryCancel();
  conn_->AfterStream(rw->Finish());
}

bool PrefixWatch::Emit(WatchEvent::Type type, const std::string& key, const std::string& value,
                       int64_t mod_revision) {
  if (type == WatchEvent::Type::kDelete) {
    known_.erase(key);
  } else {
    known_[key] = mod_revision;
  }
  WatchEvent event{type, key, value};
  return gate_.Run([&] { fn_(event); });
}

bool PrefixWatch::Pause(std::chrono::milliseconds d) {
  std::unique_lock lock(mu_);
  return !cv_.wait_for(lock, d, [&] { return stopping_; });
}

bool PrefixWatch::SetCancel(std::function<void()> cancel) {
  std::lock_guard lock(mu_);
  if (stopping_ && cancel) return false;
  cancel_ = std::move(cancel);
  return true;
}

}  // namespace etcd::internal
