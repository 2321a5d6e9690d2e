// The current handler's slot: what it hands out and what it keeps alive.
#include <gtest/gtest.h>

#include <memory>

#include "main/lifecycle.h"

namespace main_unit {
namespace {

class IdleHandler : public commons::Handler {
 public:
  commons::Status Serve() override { return {}; }
  commons::Status Shutdown(const commons::Context&) override { return {}; }
};

// Reader tasks of never-closed connections still use a handler after it left
// the slot, so the slot keeps every one it held.
TEST(HandlerSlotTest, ReplacedAndClearedHandlersStayAlive) {
  HandlerSlot slot;
  EXPECT_EQ(slot.Get(), nullptr);

  auto admission = std::make_shared<IdleHandler>();
  auto probe = std::make_shared<IdleHandler>();
  const std::weak_ptr<IdleHandler> admission_alive = admission, probe_alive = probe;
  slot.Set(std::move(admission));
  slot.Set(probe);
  EXPECT_EQ(slot.Get(), probe);
  slot.Set(nullptr);
  EXPECT_EQ(slot.Get(), nullptr);
  probe.reset();

  EXPECT_FALSE(admission_alive.expired());
  EXPECT_FALSE(probe_alive.expired());
}

}  // namespace
}  // namespace main_unit
