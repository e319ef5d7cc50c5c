/*
 * Answers HD Audio codec commands from a small fixed set of nodes. execute() splits each command
 * with decode(), then returns a fixed parameter or stored state, or updates that state and returns
 * 0. No lock is taken here, so overlapping calls need serialising by the caller.
 */
#include "vmm/audio/HDACodec.h"

namespace davoz {

uint32_t HDACodec::widgetCaps(int nid) {
  switch (nid) {
    case dac: return 0x00000011;     // audio output, stereo, format override
    case outPin: return 0x00400101;  // pin complex, stereo, connection list
    case adc: return 0x00100111;     // audio input, stereo, format override, connection list
    case inPin: return 0x00400001;   // pin complex, stereo
    default: return 0;
  }
}

// 0x00170503 gives node 1, verb 0x705 and payload 3; 0x00220011 gives node 2, verb 0x2 and payload
// 0x0011.
HDACodec::Decoded HDACodec::decode(uint32_t verb) {
  Decoded d{verb >> 28, (verb >> 20) & 0xFF, 0, 0};
  uint32_t top = (verb >> 16) & 0xF;
  switch (top) {
    // HD Audio 1.0a, 7.3.3: the 4-bit verbs carry a 16-bit payload.
    case 0x2: case 0x3: case 0x4: case 0x5: case 0xA: case 0xB: case 0xC: case 0xD:
      d.verb = top;
      d.payload = verb & 0xFFFF;
      break;
    default:
      d.verb = (verb >> 8) & 0xFFF;
      d.payload = verb & 0xFF;
  }
  return d;
}

// Bit 15 marks a non-PCM format and is refused. 0x0A11 has multiplier field 1 and divisor field 2,
// so 48000 * 2 / 3 gives 32000 Hz, with 16 bits and 2 channels.
std::optional<HDACodec::Format> HDACodec::parseFormat(uint16_t format) {
  if (format & 0x8000) return std::nullopt;
  uint32_t mult = (format >> 11) & 7;
  uint32_t bitsField = (format >> 4) & 7;
  if (mult > 3 || bitsField > 4) return std::nullopt;
  uint32_t base = (format & 0x4000) ? 44100 : 48000;
  uint32_t div = (format >> 8) & 7;
  static constexpr int kBits[5] = {8, 16, 20, 24, 32};
  return Format{static_cast<int>(base * (mult + 1) / (div + 1)), kBits[bitsField],
                static_cast<int>(format & 0xF) + 1};
}

uint32_t HDACodec::parameter(int nid, int id) const {
  switch (id) {
    case 0x00: return nid == root ? vendorID : 0;
    case 0x02: return nid == root ? revisionID : 0;
    // The high half is the first child node, the low half the number of children: root has one at
    // 1, afg has four from 2. The node constants and the connection entries in execute() must
    // agree with this.
    case 0x04: return nid == root ? 0x00010001 : nid == afg ? 0x00020004 : 0;
    case 0x05: return nid == afg ? 0x00000001 : 0;
    case 0x08: return nid == afg ? 0x00000808 : 0;
    case 0x09: return widgetCaps(nid);
    case 0x0A: return (nid == afg || nid == dac || nid == adc) ? pcmCaps : 0;
    case 0x0B: return (nid == afg || nid == dac || nid == adc) ? streamFormats : 0;
    case 0x0C: return nid == outPin ? 0x00000010 : nid == inPin ? 0x00000020 : 0;
    // Connection list length, which must match the single entry that verb 0xF02 returns.
    case 0x0E: return (nid == outPin || nid == adc) ? 1 : 0;
    case 0x0F: return nid == afg ? 0x00000009 : 0;
    default: return 0;
  }
}

uint32_t HDACodec::execute(uint32_t verb) {
  Decoded d = decode(verb);
  // Must come before the switch, where the node number indexes the state arrays.
  if (d.nid >= kNodes) return 0;
  const int n = static_cast<int>(d.nid);
  const auto p8 = static_cast<uint8_t>(d.payload);
  switch (d.verb) {
    case 0xF00: return parameter(n, static_cast<int>(d.payload));
    case 0xF01: return connSelect[n];
    case 0x701: connSelect[n] = p8; return 0;
    case 0xF02:
      if (d.payload != 0) return 0;
      return n == outPin ? 0x02 : n == adc ? 0x05 : 0;
    // State 3 reads back as 0x33, the set state in the low four bits and the actual state in the
    // next four.
    case 0xF05: return powerState[n] * 0x11u;  // actual state = set state
    case 0x705:
      powerState[n] = p8 & 0x0F;
      if (n == afg) {
        // Setting the group's state overwrites that of every widget below it; a widget can still
        // be set separately afterwards.
        for (int i = dac; i <= inPin; ++i) powerState[i] = p8 & 0x0F;
      }
      return 0;
    case 0xF06: return n == dac ? dacStream : n == adc ? adcStream : 0;
    case 0x706:
      if (n == dac) dacStream = p8;
      if (n == adc) adcStream = p8;
      return 0;
    case 0xF07: return n == outPin ? outPinCtl : n == inPin ? inPinCtl : 0;
    case 0x707:
      if (n == outPin) outPinCtl = p8;
      if (n == inPin) inPinCtl = p8;
      return 0;
    case 0xF08: return unsol[n];
    case 0x708: unsol[n] = p8; return 0;
    // Bit 31 is presence detect, so both pins always report something plugged in.
    case 0xF09: return (n == outPin || n == inPin) ? 0x80000000u : 0;
    case 0xF0C: return eapd[n];
    case 0x70C: eapd[n] = p8; return 0;
    case 0xF0D: return digital[n];
    case 0x70D: digital[n] = static_cast<uint16_t>((digital[n] & 0xFF00) | p8); return 0;
    case 0x70E: digital[n] = static_cast<uint16_t>((digital[n] & 0x00FF) | (p8 << 8)); return 0;
    case 0xF1C: return configDefault[n];
    case 0x71C: case 0x71D: case 0x71E: case 0x71F: {
      // Each verb replaces one byte of the 32-bit value: 0x71E gives shift 16 and changes bits 16
      // to 23 only.
      int shift = 8 * static_cast<int>(d.verb - 0x71C);
      configDefault[n] = (configDefault[n] & ~(0xFFu << shift)) | (uint32_t{p8} << shift);
      return 0;
    }
    case 0xF20: return n == afg ? subsystem : 0;
    case 0x720: case 0x721: case 0x722: case 0x723:
      if (n == afg) {
        int shift = 8 * static_cast<int>(d.verb - 0x720);
        subsystem = (subsystem & ~(0xFFu << shift)) | (uint32_t{p8} << shift);
      }
      return 0;
    case 0x7FF:
      // Function reset: a fresh object replaces all state that earlier verbs set, including the
      // subsystem value and pin configuration.
      if (n == afg) *this = HDACodec{};
      return 0;
    case 0xA: return n == dac ? dacFormat : n == adc ? adcFormat : 0;
    case 0x2:
      // The word is stored as sent, without asking parseFormat, so code that interprets it must
      // handle nullopt.
      if (n == dac) dacFormat = static_cast<uint16_t>(d.payload);
      if (n == adc) adcFormat = static_cast<uint16_t>(d.payload);
      return 0;
    default: return 0;  // amplifiers, coefficients and unlisted verbs: nothing to do
  }
}

}  // namespace davoz
