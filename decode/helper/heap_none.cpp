// Under the address sanitizer the helper's heap is not counted (see heap.h).
#include "decode/helper/heap.h"

namespace decode::helper {

bool heapCounted() {
  return false;
}
void heapOnPage(remote::control_t*) {}
std::uint64_t heapInUse() {
  return 0;
}
void heapLimit(std::uint64_t) {}
void heapNew() {}

}  // namespace decode::helper
