/*
 * Runs the linked GoogleTest tests, with TZ set to UTC unless already given.
 */
#include <gtest/gtest.h>

#include <cstdlib>

int main(int argc, char** argv) {
  ::setenv("TZ", "UTC", 0);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
