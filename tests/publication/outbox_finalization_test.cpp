#include <gtest/gtest.h>

#include <SQLiteCpp/SQLiteCpp.h>

#include <string>

#include "app/base/errors.h"
#include "app/publication/x18b6_outbox_finalization.h"
#include "tests/publication/dispatch_fixture.h"
#include "tests/publication/finalization_fixture.h"

namespace hvl {
namespace {

using Finalization = X18B6OutboxFinalization;
using test::expectRefusal;

class OutboxFinalizationTest : public ::testing::Test {
 public:
  test::FinalizationScene scene;
};

TEST_F(OutboxFinalizationTest, BindsActivatesAndFinalizes) {
  const std::string binding = scene.bind();
  EXPECT_TRUE(isDigest(binding));
  scene.activate();
  EXPECT_EQ(Finalization::finalizeActivatedApplication(scene.outbox, binding), scene.watermark);
}

}  // namespace
}  // namespace hvl
