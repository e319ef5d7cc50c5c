#include "vmm/machine/MMIORouteTable.h"

#include <gtest/gtest.h>

#include <vector>

namespace davoz {
namespace {

class Window : public MMIODevice {
 public:
  Window(uint64_t base, uint64_t size) : base_(base), size_(size) {}
  uint64_t base() const override { return base_; }
  uint64_t size() const override { return size_; }
  uint64_t read(uint64_t, int) override { return 0; }
  void write(uint64_t, int, uint64_t) override {}

 private:
  uint64_t base_, size_;
};

std::vector<std::shared_ptr<MMIODevice>> windows(std::vector<std::pair<uint64_t, uint64_t>> w) {
  std::vector<std::shared_ptr<MMIODevice>> out;
  for (auto [b, s] : w) out.push_back(std::make_shared<Window>(b, s));
  return out;
}

TEST(MMIORouteTableTest, FindsTheWindowHoldingTheAddress) {
  // Attached out of order; 0x3000 starts exactly where 0x2000's window ends.
  auto list = windows({{0x3000, 0x1000}, {0x2000, 0x1000}, {0x8000, 0x10}, {0x9000, 0}});
  auto table = MMIORouteTable::build(list);
  ASSERT_TRUE(table);
  EXPECT_EQ(table->starts, (std::vector<uint64_t>{0x2000, 0x3000, 0x8000, 0x9000}));
  struct Case {
    uint64_t address;
    MMIODevice* expected;
  };
  const Case cases[] = {
      {0x1FFF, nullptr},            // below the lowest base
      {0x2000, list[1].get()},      // first byte
      {0x2FFF, list[1].get()},      // last byte
      {0x3000, list[0].get()},      // adjacent window
      {0x3FFF, list[0].get()},
      {0x4000, nullptr},            // gap
      {0x800F, list[2].get()},
      {0x8010, nullptr},            // just past the end
      {0x9000, nullptr},            // a window of size 0 is never matched
      {UINT64_MAX, nullptr},
  };
  // Forwards and backwards: the table tries the window of its last hit first, and each case
  // then follows one that hit a neighbouring window (or none).
  std::vector<Case> order(std::begin(cases), std::end(cases));
  order.insert(order.end(), std::rbegin(cases), std::rend(cases));
  for (const auto& c : order) {
    uint64_t offset = 0xBAD;
    EXPECT_EQ(table->find(c.address, &offset), c.expected) << std::hex << c.address;
    // The offset is the one into the device's own window (the monitor hands it to the device).
    if (c.expected) EXPECT_EQ(offset, c.address - c.expected->base()) << std::hex << c.address;
    else EXPECT_EQ(offset, 0xBADu) << std::hex << c.address;
  }
}

TEST(MMIORouteTableTest, OverlappingWindowsGiveNoTable) {
  EXPECT_FALSE(MMIORouteTable::build(windows({{0x1000, 0x1000}, {0x1800, 0x1000}})));
  EXPECT_FALSE(MMIORouteTable::build(windows({{0x1000, 0x10}, {0x1000, 0x10}})));
  EXPECT_TRUE(MMIORouteTable::build(windows({})));
}

TEST(MMIORouteTableTest, EndSaturatesAtTheTopOfTheAddressSpace) {
  auto table = MMIORouteTable::build(windows({{0xFFFF'FFFF'FFFF'F000ULL, 0x2000}}));
  ASSERT_TRUE(table);
  EXPECT_EQ(table->ends[0], UINT64_MAX);
  EXPECT_NE(table->find(0xFFFF'FFFF'FFFF'FFFEULL), nullptr);
}

}  // namespace
}  // namespace davoz
