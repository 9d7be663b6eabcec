// The `driver` command: the driver-management service.
#include <cstdio>

int main() {
  std::puts("v4.0.4");
  return 0;
}
