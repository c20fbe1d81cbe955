// xpm2png IN OUT: writes the picture IN as a PNG file OUT.
#include <QImage>
#include <cstdio>

int main(int argc, char* argv[]) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: xpm2png IN.xpm OUT.png\n");
    return 2;
  }
  const QImage image(QString::fromLocal8Bit(argv[1]));
  if (image.isNull() || !image.save(QString::fromLocal8Bit(argv[2]), "PNG")) {
    std::fprintf(stderr, "xpm2png: cannot turn %s into %s\n", argv[1], argv[2]);
    return 1;
  }
  return 0;
}
