// EventInserter: event rows from many callers at once, committed together. Drivers report events
// from many streams in parallel; a commit per row makes the database's commit the cost of every
// report, and under SQLite many writers only queue for its one write lock. Here the caller that
// finds a free writer slot becomes a writer and commits, in one transaction, every row queued
// meanwhile (its own or not); the others wait for the transaction holding their row.
//
// Every caller returns only once its row is committed, or with the error that kept it out: when
// the transaction of a batch fails, each of its rows is saved on its own (with the store's
// recovery: a missing table is created, missing columns are added) under its own caller's
// context, so one bad row never fails the others and a row's error is its own.
//
// A caller whose context ends while its row still waits in the queue leaves the queue with the
// context's error (nothing stored); once a writer took the row, the caller waits for that
// writer's statements, which run under the writer's context. Thread-safe.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "errors/error.h"
#include "internal/model/entity/driver_event.h"
#include "service/store/db.h"

namespace model {

class EventInserter {
 public:
  // db: the store; table: the table of every row; writers: transactions at once (1 under SQLite,
  // which has one write lock); max_rows: rows per transaction.
  EventInserter(std::shared_ptr<store::DB> db, std::string table, int writers, size_t max_rows);

  errors::Status Insert(const base::Context& ctx, const std::string& project,
                        const entity::DriverEvent& row);

 private:
  struct Pending {
    const base::Context* ctx;
    const std::string* project;
    const entity::DriverEvent* row;
    errors::Status result{};
    bool taken = false;  // a writer holds it
    bool done = false;   // result is final
    // Its caller waits here alone: woken when its row is done, or when it may become a writer.
    std::condition_variable_any cv{};
  };

  // Takes up to max_rows_ queued rows; mu_ held.
  std::vector<Pending*> Take();
  // The batch's rows in one transaction, a few multi-row INSERTs per project.
  errors::Status Commit(const base::Context& ctx, const std::vector<Pending*>& batch);
  // Commits the batch, or saves each row on its own when that fails; mu_ not held.
  void Write(const base::Context& ctx, const std::vector<Pending*>& batch);

  std::shared_ptr<store::DB> db_;
  const std::string table_;
  const int writers_max_;
  const size_t max_rows_;
  // Guards queue_, writers_ and the rows' taken and done; a row's result is written by the
  // writer holding it before done is set.
  std::mutex mu_;
  std::deque<Pending*> queue_;
  int writers_ = 0;
};

}  // namespace model
