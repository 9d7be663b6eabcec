// DataAquisitionClient: the platform's records named by table, in front of the one Client. Each
// operation calls one Client method; a failure comes back as a plain error whose text is the
// operation's message (per table) filled with the method's error text.
//
// Tables: Query "flow" (QueryFlow), "user" (QueryUser), "table" (QueryTableSchema); Update
// "flow" (UpdateFlow), "systemVariable" (UpdateSystemVariable); Get "table" (GetTableSchema),
// "user" (GetUser), "flow" (GetFlow). Another table name fails with "未知的表: <name>".
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "apiclient/client.h"
#include "apiclient/io.h"
#include "base/context.h"
#include "errors/error.h"

namespace apiclient {

class DataAquisitionClient {
 public:
  explicit DataAquisitionClient(std::shared_ptr<Client> client) : client_(std::move(client)) {}

  // Records of `table` matching `query`; the count the platform reported.
  errors::Result<int64_t> Query(const base::Context& ctx, const std::string& table,
                                const std::string& project, Input query, Target out = {});
  errors::Status Update(const base::Context& ctx, const std::string& table,
                        const std::string& project, const std::string& id, Input data,
                        Target out = {});
  // One record of `table`; its raw JSON.
  errors::Result<std::string> Get(const base::Context& ctx, const std::string& table,
                                  const std::string& project, const std::string& id,
                                  Target out = {});
  // One record of the table `table_id` ("调用工作表记录详情grpc错误,%s"); its raw JSON.
  errors::Result<std::string> GetData(const base::Context& ctx, const std::string& project,
                                      const std::string& table_id, const std::string& id,
                                      Target out = {});
  // Records of the table `table_id` ("调用工作表记录grpc错误,%s").
  errors::Status QueryData(const base::Context& ctx, const std::string& project,
                           const std::string& table_id, Input query, Target out = {});

  const std::shared_ptr<Client>& client() const { return client_; }

 private:
  std::shared_ptr<Client> client_;
};

}  // namespace apiclient
