// Arbitrary bytes opened as a picture for reading: never written, always accounted for.
#include "bmpwin/bmpw.h"
#include "fuzz_file.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Returns before the scratch file is made, so there is nothing to remove.
  if (fuzz::holdsTooMuch(data, size)) return 0;
  const std::string path = fuzz::scratch("in.bmp");
  fuzz::writeFile(path, data, size);
  {
    bmp_t pict(path, bmp_t::in_e, 8, {}, fuzz::limits);
    fuzz::checkOpened(pict, data, size);
    fuzz::digest(pict);
    if (!pict.close()) fuzz::fail("closing a picture read only failed");
  }
  // The block above has ended, so pict is already destroyed when the rows are counted and the file
  // is compared byte for byte.
  fuzz::checkNoRows();
  if (fuzz::readFile(path) != std::string(reinterpret_cast<const char*>(data), size))
    fuzz::fail("reading changed the file");
  fuzz::removeFile(path);
  return 0;
}
