/*
 * Sends encoded verbs to HDACodec and compares the 32-bit responses, covering reads of the default
 * state, writes and the reset that undoes them, and the decoding of stream formats. The two
 * helpers build the command words; the codec is used alone, without a controller or rings.
 */
#include <gtest/gtest.h>

#include "vmm/audio/HDACodec.h"

namespace davoz {
namespace {

// Node in bits 20 and up, a 12-bit verb and an 8-bit payload: v12(3, 0xF1C, 0) is 0x003F1C00.
uint32_t v12(int nid, uint32_t verb, uint32_t payload) { return (uint32_t(nid) << 20) | (verb << 8) | payload; }
// The form with a 4-bit verb and a 16-bit payload, as formats need: v4(2, 0xA, 0) is 0x002A0000.
uint32_t v4(int nid, uint32_t verb, uint32_t payload) { return (uint32_t(nid) << 20) | (verb << 16) | payload; }

// One codec serves the whole table, so entries must not change its state. Unknown nodes,
// parameters and verbs answer 0.
TEST(HDACodec, ParameterAndVerbTable) {
  HDACodec c;
  struct Case {
    uint32_t verb;
    uint32_t response;
  } cases[] = {
      {0x000F0000, 0x1AF40022},               // root vendor ID
      {0x001F0000, 0},                        // node 1 has none
      {v12(0, 0xF00, 0x02), 0x00100101},      // revision
      {v12(0, 0xF00, 0x04), 0x00010001},      // subordinate nodes
      {v12(1, 0xF00, 0x04), 0x00020004},
      {v12(1, 0xF00, 0x05), 0x00000001},
      {v12(1, 0xF00, 0x08), 0x00000808},
      {v12(3, 0xF00, 0x09), 0x00400101},
      {v12(4, 0xF00, 0x0A), 0x00020040},
      {v12(3, 0xF00, 0x0A), 0},
      {v12(5, 0xF00, 0x0C), 0x00000020},
      {v12(4, 0xF00, 0x0E), 1},
      {v12(1, 0xF00, 0x0F), 0x00000009},
      {v12(1, 0xF00, 0x12), 0},               // no amplifier capabilities
      {v12(3, 0xF02, 0), 0x02},
      {v12(4, 0xF02, 0), 0x05},
      {v12(3, 0xF02, 4), 0},
      {v12(5, 0xF09, 0), 0x80000000},
      {v12(3, 0xF1C, 0), 0x90170110},
      {v12(5, 0xF1C, 0), 0x90A70120},
      {v12(1, 0xF20, 0), 0x1AF40022},
      {v12(3, 0xF07, 0), 0x40},
      {v12(5, 0xF07, 0), 0x20},
      {v4(2, 0xA, 0), 0x0011},
      {v12(6, 0xF00, 0x00), 0},               // no node 6
      {v12(2, 0x7E0, 0), 0},                  // unlisted verb
  };
  for (const Case& k : cases) EXPECT_EQ(c.execute(k.verb), k.response) << std::hex << k.verb;
}

// The steps build on one another. Power state 3 set on node 1 also shows at node 2, as 0x33, but
// not at the root. Byte-wide verbs replace one byte: 0x71E turns 0x90170110 into 0x90AB0110. The
// final 0x7FF must bring back each default, including the pin configuration.
TEST(HDACodec, SetVerbsChangeOnlyTheirNodes) {
  HDACodec c;
  c.execute(v12(1, 0x705, 3));
  EXPECT_EQ(c.execute(v12(2, 0xF05, 0)), 0x33u);
  EXPECT_EQ(c.execute(v12(0, 0xF05, 0)), 0x00u);
  c.execute(v12(2, 0x706, 0x10));
  // The high four bits are the stream tag and the low four the channel: 0x10 is tag 1, channel 0.
  EXPECT_EQ(c.dacStream, 0x10);
  EXPECT_EQ(c.dacStreamTag(), 1);
  HDACodec before = c;
  c.execute(v12(3, 0x706, 0x20));
  EXPECT_EQ(c, before) << "a converter verb to a pin changes nothing";
  c.execute(v12(3, 0x71E, 0xAB));
  EXPECT_EQ(c.execute(v12(3, 0xF1C, 0)), 0x90AB0110u);
  c.execute(v4(2, 0x2, 0x4011));
  EXPECT_EQ(c.execute(v4(2, 0xA, 0)), 0x4011u) << "stored although 48 kHz is all we offer";
  c.execute(v12(1, 0x722, 0x55));
  EXPECT_EQ(c.execute(v12(1, 0xF20, 0)), 0x1A550022u);
  c.execute(v12(3, 0x70D, 0x12));
  c.execute(v12(3, 0x70E, 0x34));
  EXPECT_EQ(c.execute(v12(3, 0xF0D, 0)), 0x3412u);
  c.execute(v12(1, 0x7FF, 0));
  EXPECT_EQ(c, HDACodec{});
  EXPECT_EQ(c.execute(v12(3, 0xF1C, 0)), 0x90170110u);
}

// 0x0811 doubles the 48 kHz base to 96000 and 0x0111 halves it to 24000; bit 14 selects 44.1 kHz.
// A set top bit and reserved multiplier or sample-size codes give no format.
TEST(HDACodec, ParseFormat) {
  using F = HDACodec::Format;
  struct Case {
    uint16_t fmt;
    std::optional<F> out;
  } cases[] = {{0x0011, F{48000, 16, 2}}, {0x4011, F{44100, 16, 2}}, {0x0811, F{96000, 16, 2}},
               {0x0111, F{24000, 16, 2}}, {0x0040, F{48000, 32, 1}}, {0x8011, std::nullopt},
               {0x2011, std::nullopt},    {0x0051, std::nullopt}};
  for (const Case& k : cases) EXPECT_EQ(HDACodec::parseFormat(k.fmt), k.out) << std::hex << k.fmt;
  // 20-bit samples occupy 4 bytes each, so a stereo frame is 8 bytes.
  EXPECT_EQ((F{48000, 20, 2}.bytesPerFrame()), 8);
}

}  // namespace
}  // namespace davoz
