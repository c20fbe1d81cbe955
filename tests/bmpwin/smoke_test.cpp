/*
 * Writes a small 24-bit picture, lets the scope close the file, then reads back its size and one
 * byte.
 */
#include <gtest/gtest.h>

#include "bmpwin/bmpw.h"

TEST(Smoke, WriteAndReadBack) {
  const char* p = "smoke.bmp";
  {
    bmp_t out(p, bmp_t::out_e, 24);
    ASSERT_TRUE(out.sizes(2, 5));
    rowLock_t row(out, 0);
    row.data()[0] = 7;
  }
  bmp_t in(p, bmp_t::in_e, 8);
  ASSERT_FALSE(!in) << in.faultText();
  EXPECT_EQ(in.xSize(), 5u);
  EXPECT_EQ(in.ySize(), 2u);
  rowLock_t row(in, 0);
  EXPECT_EQ(row.data()[0], 7);
}
