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
    MMIODevice* owner = nullptr;
    EXPECT_EQ(table->find(c.address, &offset, &owner), c.expected) << std::hex << c.address;
    // The offset is the one into the device's own window (the monitor hands it to the device).
    if (c.expected) EXPECT_EQ(offset, c.address - c.expected->base()) << std::hex << c.address;
    else EXPECT_EQ(offset, 0xBADu) << std::hex << c.address;
    if (c.expected) {
      EXPECT_EQ(owner, c.expected) << std::hex << c.address;  // its own window
    }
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

class Publisher : public Window, public MMIORoutePublisher {
 public:
  using Window::Window;
  std::shared_ptr<const std::atomic<uint64_t>> routesGeneration() const override { return generation; }
  std::vector<std::shared_ptr<MMIODevice>> publishedRoutes() const override { return routes; }
  std::shared_ptr<std::atomic<uint64_t>> generation = std::make_shared<std::atomic<uint64_t>>(0);
  std::vector<std::shared_ptr<MMIODevice>> routes;
};

TEST(MMIORouteTableTest, PublishedWindowsCutThePublishersWindow) {
  auto pub = std::make_shared<Publisher>(0x10000, 0x10000);
  auto inner = std::make_shared<Window>(0x11000, 0x1000);
  auto edge = std::make_shared<Window>(0x1F000, 0x1000);      // ends where the publisher does
  auto straddling = std::make_shared<Window>(0x1F800, 0x1000);  // runs past the publisher
  auto outside = std::make_shared<Window>(0x30000, 0x1000);
  auto empty = std::make_shared<Window>(0x14000, 0);
  pub->routes = {edge, inner, outside, empty};
  auto other = std::make_shared<Window>(0x20000, 0x1000);
  std::vector<std::shared_ptr<MMIODevice>> list{other, pub};
  auto table = MMIORouteTable::build(list);
  ASSERT_TRUE(table);
  // A published window belongs to its publisher, the device on the machine's list.
  struct Case {
    uint64_t address;
    MMIODevice* expected;
    uint64_t offset;
    MMIODevice* owner;
  };
  const Case cases[] = {
      {0x10000, pub.get(), 0, pub.get()},         {0x10FFF, pub.get(), 0xFFF, pub.get()},
      {0x11000, inner.get(), 0, pub.get()},       {0x11FFF, inner.get(), 0xFFF, pub.get()},
      {0x12000, pub.get(), 0x2000, pub.get()},    {0x14000, pub.get(), 0x4000, pub.get()},
      {0x1F000, edge.get(), 0, pub.get()},        {0x1FFFF, edge.get(), 0xFFF, pub.get()},
      {0x20000, other.get(), 0, other.get()},     {0x30000, nullptr, 0, nullptr},
      {0x11800, inner.get(), 0x800, pub.get()},  // the window found last, tried first
  };
  for (const auto& c : cases) {
    uint64_t offset = 0;
    MMIODevice* owner = nullptr;
    EXPECT_EQ(table->find(c.address, &offset, &owner), c.expected) << std::hex << c.address;
    if (c.expected) {
      EXPECT_EQ(offset, c.offset) << std::hex << c.address;
      EXPECT_EQ(owner, c.owner) << std::hex << c.address;
    }
  }
  EXPECT_FALSE(table->stale());

  // A route running past the publisher's window is left to the publisher; overlapping routes
  // leave it the whole window, as it orders such routes itself.
  struct Change {
    std::vector<std::shared_ptr<MMIODevice>> routes;
    MMIODevice* atInner;
  };
  for (const Change& change : {Change{{inner, straddling}, inner.get()},
                               Change{{inner, inner}, pub.get()}}) {
    pub->routes = change.routes;
    pub->generation->fetch_add(1);
    EXPECT_TRUE(table->stale());
    table = MMIORouteTable::build(list);
    ASSERT_TRUE(table);
    EXPECT_FALSE(table->stale());
    uint64_t offset = 0;
    EXPECT_EQ(table->find(0x11010, &offset), change.atInner);
    EXPECT_EQ(offset, change.atInner == pub.get() ? 0x1010u : 0x10u);
    EXPECT_EQ(table->find(0x1F900, &offset), pub.get());
    EXPECT_EQ(offset, 0xF900u);
  }
}

}  // namespace
}  // namespace davoz
