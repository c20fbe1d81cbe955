// xpm2png IN OUT [SIZE]: writes the picture IN as a PNG file OUT. With SIZE, the picture is
// scaled by the largest whole factor that fits SIZE x SIZE, each pixel copied (no blending),
// and centred on a transparent square of that size.
#include <QImage>
#include <QPainter>
#include <cstdio>
#include <cstdlib>

int main(int argc, char* argv[]) {
  if (argc != 3 && argc != 4) {
    std::fprintf(stderr, "usage: xpm2png IN.xpm OUT.png [SIZE]\n");
    return 2;
  }
  QImage image(QString::fromLocal8Bit(argv[1]));
  const int size = argc == 4 ? std::atoi(argv[3]) : 0;
  if (!image.isNull() && size > 0) {
    const int factor = std::min(size / image.width(), size / image.height());
    if (factor < 1) {
      std::fprintf(stderr, "xpm2png: %s is larger than %d pixels\n", argv[1], size);
      return 1;
    }
    const QImage big =
        image.convertToFormat(QImage::Format_ARGB32)
            .scaled(image.size() * factor, Qt::IgnoreAspectRatio, Qt::FastTransformation);
    QImage square(size, size, QImage::Format_ARGB32);
    square.fill(Qt::transparent);
    QPainter p(&square);
    p.setCompositionMode(QPainter::CompositionMode_Source);
    p.drawImage((size - big.width()) / 2, (size - big.height()) / 2, big);
    p.end();
    image = square;
  }
  if (image.isNull() || !image.save(QString::fromLocal8Bit(argv[2]), "PNG")) {
    std::fprintf(stderr, "xpm2png: cannot turn %s into %s\n", argv[1], argv[2]);
    return 1;
  }
  return 0;
}
