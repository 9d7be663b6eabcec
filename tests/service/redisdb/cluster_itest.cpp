// Cluster routing against the 3-node cluster of the test environment: keys reach the node of
// their slot, redirections are followed while a slot migrates (ASK) and after it moved (MOVED),
// and a transaction across slots is refused.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "service/redisdb/redis.h"
#include "service/redisdb/slots.h"
#include "tests/service/redisdb/itest_util.h"

namespace redisdb {
namespace {

using namespace std::chrono_literals;
using itest::Bg;
using itest::Client;
using ::testing::StartsWith;

class ClusterTest : public ::testing::Test {
 public:  // also used by SlotMover
  void SetUp() override {
    addrs_ = testsupport::RedisClusterAddrs();
    ASSERT_EQ(addrs_.size(), 3u);
    for (const auto& addr : addrs_) {
      nodes_.push_back(std::make_unique<Client>(Settings{"", {addr}, "", 0}));
      ASSERT_TRUE(nodes_.back()->ok());
      auto id = (*nodes_.back())->Do(Bg(), {"CLUSTER", "MYID"}).Text();
      ASSERT_TRUE(id) << id.error().Text();
      ids_.push_back(*id);
    }
    db_ = std::make_unique<Client>(itest::ClusterSettings());
    ASSERT_TRUE(db_->ok());
    prefix_ = itest::UniquePrefix();
  }

  size_t Index(const std::string& addr) const {
    return std::find(addrs_.begin(), addrs_.end(), addr) - addrs_.begin();
  }
  RedisDB& Node(const std::string& addr) { return **nodes_.at(Index(addr)); }
  RedisDB& db() { return **db_; }

  // The owner of `slot` as node `asked` sees it.
  std::string OwnerOf(int slot, size_t asked = 0) {
    auto reply = (*nodes_[asked])->Do(Bg(), {"CLUSTER", "SLOTS"});
    auto map = ParseClusterSlots(reply.Reply(), addrs_[asked]);
    return map ? (*map)[slot] : "";
  }

  std::vector<std::string> addrs_;
  std::vector<std::string> ids_;
  std::vector<std::unique_ptr<Client>> nodes_;
  std::unique_ptr<Client> db_;
  std::string prefix_;
};

TEST_F(ClusterTest, KeysLiveOnTheNodeOfTheirSlot) {
  std::vector<std::string> keys;
  for (int i = 0; i < 60; ++i) keys.push_back(prefix_ + std::to_string(i));
  for (const auto& k : keys) ASSERT_TRUE(db().Set(Bg(), k, "v" + k, 60s).Ok()) << k;
  std::vector<int> per_node(addrs_.size());
  for (const auto& k : keys) {
    int holders = 0;
    for (size_t n = 0; n < addrs_.size(); ++n) {
      auto direct = (*nodes_[n])->Get(Bg(), k);  // other nodes answer MOVED
      if (direct.Text() == "v" + k) {
        ++per_node[n];
        ++holders;
        EXPECT_EQ(addrs_[n], OwnerOf(KeySlot(k), (n + 1) % addrs_.size())) << k;
      }
    }
    EXPECT_EQ(holders, 1) << k;
    EXPECT_EQ(db().Get(Bg(), k).Text(), "v" + k);
  }
  for (size_t n = 0; n < addrs_.size(); ++n) EXPECT_GT(per_node[n], 0) << addrs_[n];
  for (const auto& k : keys) (void)db().Del(Bg(), {k});
}

TEST_F(ClusterTest, TxPipelineAcrossSlotsIsRefused) {
  const std::string a = prefix_ + "a", b = prefix_ + "b";
  ASSERT_NE(KeySlot(a), KeySlot(b));
  auto tx = db().TxPipeline();
  tx.Set(Bg(), a, "1", 60s);
  tx.Set(Bg(), b, "2", 60s);
  auto results = tx.Exec(Bg());
  ASSERT_EQ(results.size(), 2u);
  for (const auto& r : results) {
    EXPECT_EQ(r.Err().Text(), "CROSSSLOT Keys in request don't hash to the same slot");
  }
  EXPECT_TRUE(db().Get(Bg(), a).IsNil());
  EXPECT_TRUE(db().Get(Bg(), b).IsNil());
}

// Moves one slot between two nodes the way redis-cli resharding does, and moves it back when
// the test ends, whatever happened.
class SlotMover {
 public:
  SlotMover(ClusterTest* t, int slot, std::string from, std::string to)
      : t_(t), slot_(std::to_string(slot)), from_(std::move(from)), to_(std::move(to)) {}
  ~SlotMover() {
    if (state_ == kMigrating) Finish();
    if (state_ == kMoved) {
      std::swap(from_, to_);
      Begin();
      Finish();
      EXPECT_TRUE(itest::Eventually([&] {
        for (size_t n = 0; n < t_->addrs_.size(); ++n) {
          if (t_->OwnerOf(std::stoi(slot_), n) != to_) return false;
        }
        return true;
      })) << "slot "
          << slot_ << " did not return to " << to_;
    }
  }

  // Marks the slot importing on the target and migrating on the source.
  void Begin() {
    Expect(t_->Node(to_).Do(Bg(), {"CLUSTER", "SETSLOT", slot_, "IMPORTING", Id(from_)}));
    Expect(t_->Node(from_).Do(Bg(), {"CLUSTER", "SETSLOT", slot_, "MIGRATING", Id(to_)}));
    state_ = kMigrating;
  }
  void Migrate(const std::vector<std::string>& keys) {
    auto hp = SplitAddr(to_);
    Command cmd{"MIGRATE", hp->first, std::to_string(hp->second), "", "0", "5000", "KEYS"};
    cmd.insert(cmd.end(), keys.begin(), keys.end());
    Expect(t_->Node(from_).Do(Bg(), cmd));
  }
  // Migrates the remaining keys and hands the slot to the target on every node.
  void Finish() {
    for (int round = 0; round < 100; ++round) {
      auto keys = t_->Node(from_).Do(Bg(), {"CLUSTER", "GETKEYSINSLOT", slot_, "100"}).Values();
      if (!keys || keys->empty()) break;
      std::vector<std::string> batch;
      for (const auto& k : *keys) batch.push_back(k.value_or(""));
      Migrate(batch);
    }
    Expect(t_->Node(to_).Do(Bg(), {"CLUSTER", "SETSLOT", slot_, "NODE", Id(to_)}));
    for (const auto& addr : t_->addrs_) {
      if (addr != to_)
        Expect(t_->Node(addr).Do(Bg(), {"CLUSTER", "SETSLOT", slot_, "NODE", Id(to_)}));
    }
    state_ = kMoved;
  }

 private:
  enum State { kStable, kMigrating, kMoved };
  std::string Id(const std::string& addr) { return t_->ids_.at(t_->Index(addr)); }
  static void Expect(const RedisResult& r) { EXPECT_TRUE(r.Ok()) << r.Err().Text(); }

  ClusterTest* t_;
  std::string slot_;
  std::string from_, to_;
  State state_ = kStable;
};

TEST_F(ClusterTest, FollowsAskDuringAndMovedAfterASlotMigration) {
  const std::string tag = "{" + prefix_ + "}";
  const std::string a = tag + "a", b = tag + "b";
  const int slot = KeySlot(a);
  const std::string from = OwnerOf(slot);
  const std::string to = from == addrs_[0] ? addrs_[1] : addrs_[0];
  ASSERT_TRUE(db().Set(Bg(), a, "va", 60s).Ok());  // the client now routes the slot to `from`
  ASSERT_TRUE(db().Set(Bg(), b, "vb", 60s).Ok());
  SlotMover mover(this, slot, from, to);

  mover.Begin();
  mover.Migrate({a});  // a lives on `to`, b still on `from`
  ASSERT_THAT(Node(from).Get(Bg(), a).Err().Text(), StartsWith("ASK "));
  EXPECT_EQ(db().Get(Bg(), a).Text(), "va");
  EXPECT_EQ(db().Get(Bg(), b).Text(), "vb");
  auto pipe = db().Pipeline();
  pipe.Get(Bg(), a);
  pipe.Get(Bg(), b);
  auto piped = pipe.Exec(Bg());
  EXPECT_EQ(piped[0].Text(), "va");
  EXPECT_EQ(piped[1].Text(), "vb");
  auto tx = db().TxPipeline();
  tx.Get(Bg(), a);
  EXPECT_EQ(tx.Exec(Bg())[0].Text(), "va");

  mover.Finish();  // the slot belongs to `to`; the client's map still says `from`
  ASSERT_THAT(Node(from).Get(Bg(), a).Err().Text(), StartsWith("MOVED "));
  EXPECT_EQ(db().Get(Bg(), a).Text(), "va");
  EXPECT_EQ(db().Get(Bg(), b).Text(), "vb");
  auto tx2 = db().TxPipeline();
  tx2.Set(Bg(), a, "va2", 60s);
  tx2.Get(Bg(), b);
  auto txr = tx2.Exec(Bg());
  EXPECT_EQ(txr[0].Text(), "OK");
  EXPECT_EQ(txr[1].Text(), "vb");
  EXPECT_EQ(Node(to).Get(Bg(), a).Text(), "va2");

  // A client that never saw the old map routes straight to the new owner.
  Client fresh(itest::ClusterSettings());
  ASSERT_TRUE(fresh.ok());
  EXPECT_EQ(fresh->Get(Bg(), b).Text(), "vb");
  (void)db().Del(Bg(), {a, b});
}

}  // namespace
}  // namespace redisdb
