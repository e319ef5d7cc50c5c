/*
 * Converts a suspend image to and from one flat byte sequence: magic, body, then a hash of
 * everything before it. encode and decode must handle the fields in the same order, and a change
 * of layout needs a new formatVersion, since decode accepts just that one value.
 */
#include "vmm/machine/SuspendImage.h"

#include <algorithm>
#include <cstring>

#include "vmm/snapshot/StateReader.h"
#include "vmm/snapshot/StateWriter.h"
#include "vmm/snapshot/SuspendError.h"
#include "vmm/snapshot/XXH64.h"

namespace davoz {

std::vector<uint8_t> SuspendImage::encode() const {
  StateWriter body;
  body.u32(formatVersion);
  body.string(topology);
  body.string(info);
  body.u32(static_cast<uint32_t>(sections.size()));
  for (const Section& s : sections) {
    body.string(s.tag);
    body.u32(s.version);
    body.bytes(s.payload);
    body.u64(XXH64::hash(s.payload));
  }
  StateWriter file;
  file.data.reserve(magic.size() + body.data.size() + 8);
  file.data.assign(magic.begin(), magic.end());
  file.data.insert(file.data.end(), body.data.begin(), body.data.end());
  // The hash is computed before its own 8 bytes are appended, so it covers the magic and the body
  // but not itself.
  file.u64(XXH64::hash(file.data));
  return std::move(file.data);
}

SuspendImage SuspendImage::decode(std::span<const uint8_t> file) {
  // The minimum is 20 bytes: 8 of magic, 4 of version and 8 of checksum. Anything shorter would
  // put the subspans below out of range; at exactly 20 the body is 20 - 16 = 4 bytes, just the
  // version.
  if (file.size() < magic.size() + 12) {
    throw SuspendError::truncated("dosya " + std::to_string(file.size()) + " bayt");
  }
  if (!std::equal(magic.begin(), magic.end(), file.begin())) {
    throw SuspendError::corrupt("sihirli sayı yok (Tavrin askı dosyası değil)");
  }
  StateReader tail(file.subspan(file.size() - 8), "sağlama");
  const uint64_t stored = tail.u64();
  StateReader r(file.subspan(8, file.size() - 16), "başlık");
  // The version comes before the checksum so that a newer image is named as such.
  const uint32_t version = r.u32();
  if (version != formatVersion) {
    throw SuspendError::unsupportedVersion("biçim " + std::to_string(version) + ", beklenen " +
                                           std::to_string(formatVersion));
  }
  if (XXH64::hash(file.first(file.size() - 8)) != stored) {
    throw SuspendError::corrupt("dosya sağlaması tutmuyor");
  }
  SuspendImage image;
  image.topology = r.string();
  image.info = r.string();
  const uint32_t count = r.u32();
  for (uint32_t i = 0; i < count; ++i) {
    Section s;
    s.tag = r.string();
    s.version = r.u32();
    s.payload = r.bytes();
    if (XXH64::hash(s.payload) != r.u64()) {
      throw SuspendError::corrupt("bölüm " + s.tag + " sağlaması tutmuyor");
    }
    image.sections.push_back(std::move(s));
  }
  // Bytes left after the last section mean that the section count and the body disagree, even
  // though the checksum matched.
  if (!r.atEnd()) {
    throw SuspendError::corrupt("başlık sonunda " + std::to_string(r.remaining()) +
                                " fazla bayt");
  }
  return image;
}

// The pointer refers into sections, so it is valid only while this image lives and the vector is
// not changed.
const SuspendImage::Section* SuspendImage::section(const std::string& tag) const {
  for (const Section& s : sections) {
    if (s.tag == tag) return &s;
  }
  return nullptr;
}

}  // namespace davoz
