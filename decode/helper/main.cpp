// vantoril-decode: decodes the pictures of the libraries that may end the process, for the
// program, the window or the Python module that started it (decode/remote.cpp).
#include "decode/helper/serve.h"

int main() {
  return decode::helper::serve(nullptr);
}
