#include <gtest/gtest.h>

#include "jxoPlatform_Application.h"

int main(int argc, char** argv) {
  // The test runner's thread is the main thread: posts to it run when a test pumps.
  jxo::plat::Application::Instance().BindMainThread();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
