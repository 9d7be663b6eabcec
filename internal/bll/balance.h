// Load balancing: how a group's device tables are divided among its enabled instances.
#pragma once

#include <cstddef>
#include <vector>

namespace bll {

// The tables one instance serves: indices [begin, end) of the group's table list.
struct TableRange {
  size_t begin = 0;
  size_t end = 0;
  bool operator==(const TableRange&) const = default;
};

// Divides `tables` tables, in list order, among `instances` instances, in list order; one range
// per instance. No instance: nothing. At least as many instances as tables: instance i gets
// table i, the instances past the last table get nothing. Fewer instances: every instance but
// the last gets tables / instances consecutive tables, the last gets the rest (the largest
// share): 7 tables over 3 instances give 2, 2 and 3.
std::vector<TableRange> LoadBalance(size_t tables, size_t instances);

}  // namespace bll
