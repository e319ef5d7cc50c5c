/*
 * Checks surface geometry, lock exclusion, attached values and the use count from a single thread,
 * reading refusals from the return values. Unlocked access has two alternative tests chosen by
 * NDEBUG, since assert either ends the process or compiles away and leaves the null return.
 */
#include <gtest/gtest.h>

#include "platform/surface/IOSurface.h"

namespace surface {
namespace {

TEST(IOSurface, RowsAlignTo64AndBadPropertiesGiveNone) {
  auto s = IOSurface::make({.width = 17, .height = 3, .pixelFormat = IOSurface::formatBGRA});
  ASSERT_TRUE(s);
  EXPECT_EQ(s->bytesPerRow(), 128);
  // Three rows of 128 bytes.
  EXPECT_EQ(s->allocSize(), 384u);
  EXPECT_EQ(s->pixelFormat(), IOSurface::formatBGRA);
  EXPECT_FALSE(IOSurface::make({.width = 0, .height = 3}));
  // 16 pixels of 4 bytes need 64 bytes a row, so 60 is too short.
  EXPECT_FALSE(IOSurface::make({.width = 16, .height = 3, .bytesPerRow = 60}));
  // Three rows of 64 need 192 bytes, more than the 100 offered.
  EXPECT_FALSE(IOSurface::make({.width = 16, .height = 3, .bytesPerRow = 64, .allocSize = 100}));
  IOSurface::failNextCreations(1);
  EXPECT_FALSE(IOSurface::make({.width = 16, .height = 3}));
  EXPECT_TRUE(IOSurface::make({.width = 16, .height = 3}));
}

TEST(IOSurface, LocksAreSharedForReadersAndExclusiveForWriters) {
  auto s = IOSurface::make({.width = 4, .height = 4});
  EXPECT_TRUE(s->lock(true));
  EXPECT_TRUE(s->lock(true));
  EXPECT_FALSE(s->lock(false));
  EXPECT_TRUE(s->unlock(true));
  EXPECT_TRUE(s->unlock(true));
  // Each read lock is given back once; two were taken, so a third unlock finds none.
  EXPECT_FALSE(s->unlock(true));
  uint64_t seed = s->seed();
  EXPECT_TRUE(s->lock(false));
  EXPECT_FALSE(s->lock(true));
  s->baseAddress()[0] = 9;
  EXPECT_TRUE(s->unlock(false));
  EXPECT_NE(s->seed(), seed);
  EXPECT_FALSE(s->unlock(false));
}

#ifdef NDEBUG
TEST(IOSurface, UnlockedPixelsAreNotHandedOut) {
  auto s = IOSurface::make({.width = 4, .height = 4});
  EXPECT_EQ(s->baseAddress(), nullptr);
}
#else
TEST(IOSurfaceDeathTest, UnlockedAccessAsserts) {
  auto s = IOSurface::make({.width = 4, .height = 4});
  // The pattern matches part of the assertion's own message, so rewording that message breaks this
  // test.
  EXPECT_DEATH(s->baseAddress(), "without a lock");
}
#endif

TEST(IOSurface, UseCountFollowsTheWindowServer) {
  auto s = IOSurface::make({.width = 4, .height = 4});
  EXPECT_FALSE(s->isInUse());
  s->incrementUseCount();
  s->incrementUseCount();
  s->decrementUseCount();
  EXPECT_TRUE(s->isInUse());
  s->decrementUseCount();
  s->decrementUseCount();  // never below zero
  EXPECT_EQ(s->useCount(), 0);
  s->setValue("IOSurfaceColorSpace", "kCGColorSpaceSRGB");
  EXPECT_EQ(s->value("IOSurfaceColorSpace"), "kCGColorSpaceSRGB");
}

}  // namespace
}  // namespace surface
