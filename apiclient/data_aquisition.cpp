// Table-keyed dispatch of the data-access facade.
#include "apiclient/data_aquisition.h"

#include <fmt/format.h>

namespace apiclient {
namespace {

// A plain error "<prefix><cause text>".
errors::Error Wrapped(const char* prefix, const errors::Error& cause) {
  // Only the cause's text survives: prefix "p," and cause "x" give "p,x", and the original error
  // object is not passed on.
  return errors::Error::New(prefix + cause.Text());
}

// Reached before any client method is called, so an unknown name costs no request.
errors::Error UnknownTable(const std::string& table) {
  return errors::Error::Newf("未知的表: {}", table);
}

}  // namespace

// Names are compared exactly, so "Flow" is an unknown table. Each branch sets the result and its
// prefix together, and one check at the end wraps a failure from whichever branch ran.
errors::Result<int64_t> DataAquisitionClient::Query(const base::Context& ctx,
                                                    const std::string& table,
                                                    const std::string& project, Input query,
                                                    Target out) {
  errors::Result<int64_t> r;
  // Stays null only on the path that returns early. A new branch must set it, because Wrapped adds
  // it to a string and a null pointer there is undefined behaviour.
  const char* prefix = nullptr;
  if (table == "flow") {
    // query and out are moved from here; that is sound because a single branch runs per call.
    r = client_->QueryFlow(ctx, project, std::move(query), std::move(out));
    prefix = "调用流程grpc错误,";
  } else if (table == "user") {
    r = client_->QueryUser(ctx, project, std::move(query), std::move(out));
    prefix = "调用用户grpc错误,";
  } else if (table == "table") {
    r = client_->QueryTableSchema(ctx, project, std::move(query), std::move(out));
    prefix = "调用工作表grpc错误,";
  } else {
    // Returned directly, so this text carries no per-table prefix.
    return errors::Fail(UnknownTable(table));
  }
  if (!r) return errors::Fail(Wrapped(prefix, r.error()));
  return r;
}

// Works as Query does but accepts other names: "user" and "table" are refused here, and
// "systemVariable" is known only here.
errors::Status DataAquisitionClient::Update(const base::Context& ctx, const std::string& table,
                                            const std::string& project, const std::string& id,
                                            Input data, Target out) {
  errors::Status st;
  const char* prefix = nullptr;
  if (table == "flow") {
    st = client_->UpdateFlow(ctx, project, id, std::move(data), std::move(out));
    prefix = "调用流程修改grpc错误,";
  } else if (table == "systemVariable") {
    st = client_->UpdateSystemVariable(ctx, project, id, std::move(data), std::move(out));
    prefix = "调用系统变量修改grpc错误,";
  } else {
    return errors::Fail(UnknownTable(table));
  }
  if (!st) return errors::Fail(Wrapped(prefix, st.error()));
  return {};
}

// Takes the same three names as Query, but routes them to the methods that fetch one record by id.
errors::Result<std::string> DataAquisitionClient::Get(const base::Context& ctx,
                                                      const std::string& table,
                                                      const std::string& project,
                                                      const std::string& id, Target out) {
  errors::Result<std::string> r;
  const char* prefix = nullptr;
  if (table == "table") {
    r = client_->GetTableSchema(ctx, project, id, std::move(out));
    prefix = "调用工作表详情grpc错误,";
  } else if (table == "user") {
    r = client_->GetUser(ctx, project, id, std::move(out));
    prefix = "调用用户详情grpc错误,";
  } else if (table == "flow") {
    r = client_->GetFlow(ctx, project, id, std::move(out));
    prefix = "调用流程详情grpc错误,";
  } else {
    return errors::Fail(UnknownTable(table));
  }
  if (!r) return errors::Fail(Wrapped(prefix, r.error()));
  return r;
}

// Here table_id is a value handed on to the client, not a name to dispatch on, so it is not
// checked and the unknown-table error cannot arise.
errors::Result<std::string> DataAquisitionClient::GetData(const base::Context& ctx,
                                                          const std::string& project,
                                                          const std::string& table_id,
                                                          const std::string& id, Target out) {
  auto r = client_->GetTableData(ctx, project, table_id, id, std::move(out));
  if (!r) return errors::Fail(Wrapped("调用工作表记录详情grpc错误,", r.error()));
  return r;
}

errors::Status DataAquisitionClient::QueryData(const base::Context& ctx,
                                               const std::string& project,
                                               const std::string& table_id, Input query,
                                               Target out) {
  // Only success or failure is kept from r, so the caller sees records through out alone; with the
  // default empty Target nothing is decoded.
  auto r = client_->QueryTableData(ctx, project, table_id, std::move(query), std::move(out));
  if (!r) return errors::Fail(Wrapped("调用工作表记录grpc错误,", r.error()));
  return {};
}

}  // namespace apiclient
