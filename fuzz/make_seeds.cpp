// Writes the tests' small files into a folder, as seeds for the fuzz targets.
#include <cstdio>
#include <fstream>

#include "tests/faults/fixtures.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s FOLDER\n", argv[0]);
    return 2;
  }
  for (const auto& [name, bytes] : fixtures::smallFiles()) {
    std::ofstream f(std::string(argv[1]) + "/" + name + ".bmp", std::ios::binary);
    f.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
    if (!f) return 1;
  }
  return 0;
}
