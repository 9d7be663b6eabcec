// RecordAPI: the six REST handlers of a record family (driver instances, instructs, instruct logs,
// driver events), written once for every family:
//
//   GET    <base>?query=<JSON>   Query    the records the query document selects; header `count`
//   GET    <base>/:id            Get      one record (an empty object when there is none)
//   POST   <base>                Create   {"InsertedID": <id of the stored record>}
//   PATCH  <base>/:id            Update   {"status":"OK"}
//   PUT    <base>/:id            Replace  {"status":"OK"}
//   DELETE <base>/:id            Delete   {"status":"OK"}
//
// `Bll` is the family's business object with Update, Replace, Get, Query and Delete of the
// record-family shape (context, project, id / form / query document); `Form` its API form with
// FromJSON and ToJSON. How Create reaches the business object is given by the family, because
// the driver-instance Create also needs the caller's user id.
//
// A `query` parameter that is not a query document answers 400 with the family's code and the
// decoding error wrapped (no message of its own). Every other failure is answered with the
// response error it carries (http::ResError without a status override). Handlers hold no state
// between requests and may run on any number of threads at once.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "errors/response_error.h"
#include "internal/api/form_body.h"
#include "service/http/engine.h"
#include "service/http/helpers.h"
#include "service/http/schema.h"
#include "service/store/query_option.h"

namespace api {

template <typename Bll, typename Form>
class RecordAPI : public std::enable_shared_from_this<RecordAPI<Bll, Form>> {
 public:
  // Stores `form` for the request `c` in `project`, leaving the stored record's id in form->id.
  using CreateFunc =
      std::function<errors::Status(http::Context& c, const std::string& project, Form* form)>;

  // bll: the family's business object; query_code: the code of an undecodable `query`;
  // create: how the family's Create is called.
  RecordAPI(std::shared_ptr<Bll> bll, int64_t query_code, CreateFunc create)
      : bll_(std::move(bll)), query_code_(query_code), create_(std::move(create)) {}

  // Installs the six routes under `base` ("/driver/event"). The routes share the ownership of
  // this object (it must be held by a shared_ptr), so it lives as long as the engine serves them,
  // whatever becomes of the one who registered it.
  void Register(http::Engine& engine, const std::string& base) {
    auto self = this->shared_from_this();
    engine.Handle("GET", base, [self](http::Context& c) { self->Query(c); });
    engine.Handle("GET", base + "/:id", [self](http::Context& c) { self->Get(c); });
    engine.Handle("POST", base, [self](http::Context& c) { self->Create(c); });
    engine.Handle("PATCH", base + "/:id", [self](http::Context& c) { self->Update(c); });
    engine.Handle("PUT", base + "/:id", [self](http::Context& c) { self->Replace(c); });
    engine.Handle("DELETE", base + "/:id", [self](http::Context& c) { self->Delete(c); });
  }

  void Query(http::Context& c) {
    store::QueryOption q;
    if (std::string text = c.Query("query"); !text.empty()) {
      auto parsed = store::QueryOption::Parse(text);
      if (!parsed) {
        return http::ResError(
            c, errors::WrapResponseWithField(parsed.error(), 400, "", query_code_, nullptr, ""));
      }
      q = std::move(*parsed);
    }
    auto page = bll_->Query(c.ctx(), http::GetProjectID(c), std::move(q));
    if (!page) return http::ResError(c, page.error());
    nlohmann::ordered_json items = nlohmann::ordered_json::array();
    for (const auto& form : page->items) items.push_back(form.ToJSON());
    c.SetHeader("count", std::to_string(page->count));
    http::ResJSON(c, 200, items);
  }

  void Get(http::Context& c) {
    auto form = bll_->Get(c.ctx(), http::GetProjectID(c), c.Param("id"));
    if (!form) return http::ResError(c, form.error());
    http::ResJSON(c, 200, form->ToJSON());
  }

  void Create(http::Context& c) {
    FormBody<Form> body;
    if (auto st = http::ParseJSON(c, &body); !st) return http::ResError(c, st.error());
    if (auto st = create_(c, http::GetProjectID(c), &body.form); !st) {
      return http::ResError(c, st.error());
    }
    http::ResJSON(c, 200, http::InsertedIDResult{body.form.id});
  }

  void Update(http::Context& c) {
    FormBody<Form> body;
    if (auto st = http::ParseJSON(c, &body); !st) return http::ResError(c, st.error());
    auto st = bll_->Update(c.ctx(), http::GetProjectID(c), c.Param("id"), std::move(body.form));
    if (!st) return http::ResError(c, st.error());
    http::ResJSON(c, 200, http::StatusResult{});
  }

  void Replace(http::Context& c) {
    FormBody<Form> body;
    if (auto st = http::ParseJSON(c, &body); !st) return http::ResError(c, st.error());
    auto st = bll_->Replace(c.ctx(), http::GetProjectID(c), c.Param("id"), std::move(body.form));
    if (!st) return http::ResError(c, st.error());
    http::ResJSON(c, 200, http::StatusResult{});
  }

  void Delete(http::Context& c) {
    if (auto st = bll_->Delete(c.ctx(), http::GetProjectID(c), c.Param("id")); !st) {
      return http::ResError(c, st.error());
    }
    http::ResJSON(c, 200, http::StatusResult{});
  }

  const std::shared_ptr<Bll>& bll() const { return bll_; }

 private:
  std::shared_ptr<Bll> bll_;
  const int64_t query_code_;
  CreateFunc create_;
};

// The Create of the families whose business Create takes no user: bll->Create(ctx, project, form).
template <typename Bll, typename Form>
typename RecordAPI<Bll, Form>::CreateFunc PlainCreate(std::shared_ptr<Bll> bll) {
  return [bll = std::move(bll)](http::Context& c, const std::string& project, Form* form) {
    return bll->Create(c.ctx(), project, form);
  };
}

}  // namespace api
