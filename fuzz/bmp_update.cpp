// Arbitrary bytes opened for update and closed: the file is either left exactly as it was or
// holds the very picture that was read.
#include "bmpwin/bmpw.h"
#include "fuzz_file.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (fuzz::holdsTooMuch(data, size)) return 0;
  const std::string path = fuzz::scratch("update.bmp");
  fuzz::writeFile(path, data, size);
  std::uint64_t before = 0;
  bool written = false;
  {
    bmp_t pict(path, bmp_t::update_e, 8, {}, fuzz::limits);
    fuzz::checkOpened(pict, data, size);
    before = fuzz::digest(pict);
    written = pict.close();
  }
  fuzz::checkNoRows();
  if (!written) {
    if (fuzz::readFile(path) != std::string(reinterpret_cast<const char*>(data), size))
      fuzz::fail("a file not written back was changed");
  } else {
    bmp_t again(path, bmp_t::in_e, 8, {}, fuzz::limits);
    if (again.fault() != fault_t::none_e || again.incomplete())
      fuzz::fail("a written-back file no longer reads");
    if (fuzz::digest(again) != before) fuzz::fail("a written-back file reads differently");
  }
  fuzz::removeFile(path);
  return 0;
}
