#include "vmm/machine/AMLEncoder.h"

namespace davoz::AML {

namespace {

void putLE(Bytes& out, uint64_t value, int width) {
  for (int i = 0; i < width; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

// Prefix byte(s), then the PkgLength-wrapped rest.
Bytes wrapped(std::initializer_list<uint8_t> prefix, const Bytes& body) {
  Bytes out(prefix);
  append(out, pkgLength(body));
  return out;
}

}  // namespace

void append(Bytes& out, std::span<const uint8_t> piece) {
  out.insert(out.end(), piece.begin(), piece.end());
}

Bytes concat(std::initializer_list<std::span<const uint8_t>> pieces) {
  Bytes out;
  for (auto piece : pieces) append(out, piece);
  return out;
}

Bytes pkgLength(std::span<const uint8_t> body) {
  const uint64_t b = body.size();
  Bytes out;
  if (b < 63) {
    out.push_back(static_cast<uint8_t>(b + 1));
  } else if (b + 2 <= 4095) {
    const uint64_t v = b + 2;
    out.push_back(static_cast<uint8_t>((v & 0x0F) | 0x40));
    out.push_back(static_cast<uint8_t>(v >> 4));
  } else if (b + 3 < 0x100000) {
    const uint64_t v = b + 3;
    out.push_back(static_cast<uint8_t>((v & 0x0F) | 0x80));
    out.push_back(static_cast<uint8_t>(v >> 4));
    out.push_back(static_cast<uint8_t>(v >> 12));
  } else {
    const uint64_t v = b + 4;
    out.push_back(static_cast<uint8_t>((v & 0x0F) | 0xC0));
    out.push_back(static_cast<uint8_t>(v >> 4));
    out.push_back(static_cast<uint8_t>(v >> 12));
    out.push_back(static_cast<uint8_t>(v >> 20));
  }
  append(out, body);
  return out;
}

Bytes nameSeg(std::string_view name) {
  Bytes out;
  for (char c : name) {
    if (out.size() == 4) break;
    out.push_back(static_cast<uint8_t>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c));
  }
  out.resize(4, '_');
  return out;
}

Bytes nameString(std::string_view name) {
  if (!name.empty() && name.front() == '\\') {
    Bytes out{0x5C};
    append(out, nameSeg(name.substr(1)));
    return out;
  }
  return nameSeg(name);
}

Bytes integer(uint64_t value) {
  Bytes out;
  if (value == 0) return {0x00};
  if (value == 1) return {0x01};
  if (value <= 0xFF) {
    out.push_back(0x0A);
    putLE(out, value, 1);
  } else if (value <= 0xFFFF) {
    out.push_back(0x0B);
    putLE(out, value, 2);
  } else if (value <= 0xFFFFFFFF) {
    out.push_back(0x0C);
    putLE(out, value, 4);
  } else {
    out.push_back(0x0E);
    putLE(out, value, 8);
  }
  return out;
}

Bytes string(std::string_view text) {
  Bytes out;
  out.reserve(text.size() + 2);
  out.push_back(0x0D);
  for (char c : text) out.push_back(static_cast<uint8_t>(c));
  out.push_back(0x00);
  return out;
}

Bytes name(std::string_view name, std::span<const uint8_t> value) {
  Bytes out{0x08};
  append(out, nameString(name));
  append(out, value);
  return out;
}

Bytes nameResources(std::string_view name, std::span<const uint8_t> descriptors) {
  Bytes bytes(descriptors.begin(), descriptors.end());
  // End tag with a zero checksum: the interpreter treats the template as valid.
  bytes.push_back(0x79);
  bytes.push_back(0x00);
  return AML::name(name, buffer(bytes));
}

Bytes package(const std::vector<Bytes>& elements) {
  Bytes body{static_cast<uint8_t>(elements.size())};
  for (const auto& e : elements) append(body, e);
  return wrapped({0x12}, body);
}

Bytes method(std::string_view name, int args, bool serialized, std::span<const uint8_t> body) {
  Bytes inner = nameString(name);
  inner.push_back(static_cast<uint8_t>((args & 7) | (serialized ? 0x08 : 0x00)));
  append(inner, body);
  return wrapped({0x14}, inner);
}

Bytes operationRegion(std::string_view name, uint64_t offset, uint64_t length) {
  Bytes out{0x5B, 0x80};
  append(out, nameString(name));
  out.push_back(0x00);  // SystemMemory
  append(out, integer(offset));
  append(out, integer(length));
  return out;
}

Bytes field(std::string_view region, const std::vector<std::pair<std::string, uint8_t>>& units) {
  Bytes inner = nameString(region);
  inner.push_back(0x43);  // DWordAcc, NoLock, WriteAsZeros
  for (const auto& [unitName, width] : units) {
    append(inner, nameSeg(unitName));
    inner.push_back(width);
  }
  return wrapped({0x5B, 0x81}, inner);
}

Bytes device(std::string_view name, std::span<const uint8_t> body) {
  Bytes inner = nameString(name);
  append(inner, body);
  return wrapped({0x5B, 0x82}, inner);
}

Bytes scope(std::string_view name, std::span<const uint8_t> body) {
  Bytes inner = nameString(name);
  append(inner, body);
  return wrapped({0x10}, inner);
}

Bytes buffer(std::span<const uint8_t> bytes) {
  Bytes inner = integer(bytes.size());
  append(inner, bytes);
  return wrapped({0x11}, inner);
}

Bytes returnTerm(std::span<const uint8_t> term) {
  Bytes out{0xA4};
  append(out, term);
  return out;
}

Bytes memory32Fixed(uint32_t base, uint32_t length) {
  Bytes out{0x86, 0x09, 0x00, 0x01};
  putLE(out, base, 4);
  putLE(out, length, 4);
  return out;
}

Bytes interrupt(uint32_t gsi, bool edge) {
  Bytes out{0x89, 0x06, 0x00, static_cast<uint8_t>(edge ? 0x03 : 0x01), 0x01};
  putLE(out, gsi, 4);
  return out;
}

Bytes wordBusNumber(uint32_t busCount) {
  Bytes out{0x88, 0x0D, 0x00, 0x02, 0x0C, 0x00};
  putLE(out, 0, 2);
  putLE(out, 0, 2);
  putLE(out, busCount - 1, 2);
  putLE(out, 0, 2);
  putLE(out, busCount, 2);
  return out;
}

Bytes dwordMemory(uint32_t base, uint32_t length) {
  Bytes out{0x87, 0x17, 0x00, 0x00, 0x0C, 0x01};
  putLE(out, 0, 4);
  putLE(out, base, 4);
  putLE(out, static_cast<uint32_t>(base + length - 1), 4);
  putLE(out, 0, 4);
  putLE(out, length, 4);
  return out;
}

Bytes qwordMemory(uint64_t base, uint64_t length) {
  Bytes out{0x8A, 0x2B, 0x00, 0x00, 0x0C, 0x01};
  putLE(out, 0, 8);
  putLE(out, base, 8);
  putLE(out, base + length - 1, 8);
  putLE(out, 0, 8);
  putLE(out, length, 8);
  return out;
}

}  // namespace davoz::AML
