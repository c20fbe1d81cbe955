#include <gtest/gtest.h>

#include <QApplication>

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  // CTest lists the tests without their environment, so without a display: no application yet.
  if (GTEST_FLAG_GET(list_tests)) return RUN_ALL_TESTS();
  QApplication app(argc, argv);
  QApplication::setQuitOnLastWindowClosed(false);  // each test ends its own loop
  return RUN_ALL_TESTS();
}
