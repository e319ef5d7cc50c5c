#pragma once
// The one codec behind the HD Audio controller, at codec address 0: a root node, an audio
// function group, a DAC feeding a fixed internal speaker pin, and a fixed internal microphone pin
// feeding an ADC. A plain value, read and changed only under the controller's lock. It never
// sends unsolicited responses; no verb fails (unknown nodes and verbs answer 0).
#include <array>
#include <cstdint>
#include <optional>

namespace davoz {

struct HDACodec {
  struct Format {
    int rate = 0;
    int bits = 0;
    int channels = 0;
    int bytesPerFrame() const { return channels * (bits <= 8 ? 1 : bits <= 16 ? 2 : 4); }
    bool operator==(const Format&) const = default;
  };
  struct Decoded {
    uint32_t cad;
    uint32_t nid;
    uint32_t verb;
    uint32_t payload;
  };

  static constexpr int root = 0, afg = 1, dac = 2, outPin = 3, adc = 4, inPin = 5;
  static constexpr int kNodes = 6;
  static constexpr uint32_t vendorID = 0x1AF40022;
  static constexpr uint32_t subsystemID = 0x1AF40022;
  static constexpr uint32_t revisionID = 0x00100101;
  static constexpr uint32_t pcmCaps = 0x00020040;  // 16-bit at 48 kHz only
  static constexpr uint32_t streamFormats = 0x00000001;
  static constexpr uint32_t outPinConfig = 0x90170110;
  static constexpr uint32_t inPinConfig = 0x90A70120;

  static uint32_t widgetCaps(int nid);
  static Decoded decode(uint32_t verb);
  static std::optional<Format> parseFormat(uint16_t format);
  uint32_t parameter(int nid, int id) const;
  uint32_t execute(uint32_t verb);

  uint8_t dacStreamTag() const { return dacStream >> 4; }
  uint8_t adcStreamTag() const { return adcStream >> 4; }
  bool outputEnabled() const { return (outPinCtl & 0x40) != 0; }
  bool inputEnabled() const { return (inPinCtl & 0x20) != 0; }

  bool operator==(const HDACodec&) const = default;

  uint8_t dacStream = 0;
  uint8_t adcStream = 0;
  uint16_t dacFormat = 0x0011;
  uint16_t adcFormat = 0x0011;
  uint8_t outPinCtl = 0x40;
  uint8_t inPinCtl = 0x20;
  std::array<uint8_t, kNodes> powerState{};
  std::array<uint8_t, kNodes> unsol{};
  std::array<uint8_t, kNodes> eapd{};
  std::array<uint16_t, kNodes> digital{};
  std::array<uint8_t, kNodes> connSelect{};
  std::array<uint32_t, kNodes> configDefault{0, 0, 0, outPinConfig, 0, inPinConfig};
  uint32_t subsystem = subsystemID;
};

}  // namespace davoz
