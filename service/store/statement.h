// One SOCI statement with the storage its values are bound to and the row it reads into, and a
// per-connection cache of prepared statements. Reusing a prepared statement saves the server's
// parse and plan of every repeated query and insert (PostgreSQL) and the compile (SQLite).
#pragma once

#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <string>
#include <unordered_map>

#include <soci/soci.h>

#include "service/store/conn.h"
#include "service/store/sql.h"

namespace store {

class Statement {
 public:
  // Prepares `sql` on `session`: as a statement to execute many times when `repeatable`, else
  // for one execution. Throws soci::soci_error.
  Statement(soci::session& session, const Sql& sql, bool fetch, bool repeatable);
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  // Executes with the values of `sql` (of the kinds the statement was prepared with); reads every
  // result row into `rows` when fetching. Returns rows affected (or read). Throws.
  int64_t Run(const Sql& sql, Rows* rows);

  // The kinds of the values ('s' text or NULL, 'i' whole number, 'd' other number), which a
  // prepared statement's bindings depend on.
  static std::string Kinds(const Sql& sql);

 private:
  struct Bound {
    soci::indicator ind = soci::i_ok;
    std::string s;
    long long i = 0;
    double f = 0;
  };

  soci::statement st_;
  std::deque<Bound> bound_;  // SOCI keeps references: a deque never moves its elements
  std::string kinds_;
  soci::row row_;
  bool fetch_;
};

// Prepared statements of one connection, by statement text and value kinds; the least recently
// used one is dropped when the cache is full. Not thread-safe: a connection serves one caller.
class StatementCache {
 public:
  explicit StatementCache(size_t capacity) : capacity_(capacity) {}
  // The cached statement for `sql`, prepared now when missing. Throws soci::soci_error.
  Statement& Get(soci::session& session, const Sql& sql, bool fetch);
  // Drops the statement of `sql` (after a failure, so that the next use prepares it again).
  void Drop(const Sql& sql, bool fetch);
  size_t size() const { return entries_.size(); }

 private:
  static std::string Key(const Sql& sql, bool fetch);

  size_t capacity_;
  std::list<std::string> order_;  // most recently used first
  struct Entry {
    std::unique_ptr<Statement> statement;
    std::list<std::string>::iterator position;
  };
  std::unordered_map<std::string, Entry> entries_;
};

}  // namespace store
