// Page: what a list operation of the record families answers: the count of the query document
// (the total number of matching records when the document asks for it, else 0) and the records
// it selected, in the store's order.
#pragma once

#include <cstdint>
#include <vector>

namespace bll {

template <typename Form>
struct Page {
  int64_t count = 0;
  std::vector<Form> items;
};

}  // namespace bll
