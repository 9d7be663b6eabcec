// The Driver object: construction. Its remote calls live in driver_grpc.cpp.
#include "internal/bll/driver.h"

namespace bll {

Driver::Driver(DriverSettings settings) : settings_(settings) {}

}  // namespace bll
