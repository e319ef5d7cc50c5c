/*
 * Builds virtio-gpu control requests as plain byte vectors, sends them through a virtqueue and
 * decodes the replies. A request goes from a static builder through post, which files its response
 * buffer under the chain's head index, to take, which finds that buffer again by the id in the
 * used element. The page-list helpers hand out and fill guest memory for backings, and the memfd
 * class turns guest addresses into host pointers.
 */
#include "vmm/testsupport/VirtioGPUDriver.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <random>

namespace davoz::testsupport {

using namespace gpu;

// A failure at any step is reported to the test but does not throw; it leaves bytes_ null, which
// hostPointer checks. MAP_SHARED makes writes visible through another mapping of the same fd,
// which a private mapping would not.
MemfdGuestRAM::MemfdGuestRAM(uint64_t base, size_t size) : base_(base), size_(size) {
  fd_ = ::memfd_create("test-guest-ram", MFD_CLOEXEC);
  if (fd_ < 0 || ::ftruncate(fd_, static_cast<off_t>(size)) != 0) {
    ADD_FAILURE() << "memfd for guest RAM";
    return;
  }
  void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
  if (p == MAP_FAILED) {
    ADD_FAILURE() << "mapping guest RAM";
    return;
  }
  bytes_ = static_cast<uint8_t*>(p);
}

MemfdGuestRAM::~MemfdGuestRAM() {
  if (bytes_) ::munmap(bytes_, size_);
  if (fd_ >= 0) ::close(fd_);
}

std::optional<uint8_t*> MemfdGuestRAM::hostPointer(uint64_t gpa, int64_t length) {
  if (!bytes_ || length < 0 || gpa < base_) return std::nullopt;
  uint64_t rel = gpa - base_;
  // Comparing with the space left avoids computing gpa + length, which could wrap. With size_
  // 0x2000 and rel 0x1800, 0x800 bytes fit and 0x801 do not. A zero length exactly at the end is
  // accepted.
  if (rel > size_ || size_ - rel < static_cast<uint64_t>(length)) return std::nullopt;
  return bytes_ + rel;
}

uint16_t VirtioGPUDriver::post(std::span<const uint8_t> request, uint32_t responseSize) {
  auto chain = queue_->chain().readable(request).writable(responseSize).build();
  // The reply is read from the last buffer of the chain, so the writable part has to be added
  // last. It is recorded before the kick because the device may complete the request inside that
  // call.
  responses_[chain.head] = chain.buffers.back();
  kick_();
  return chain.head;
}

std::optional<VirtioGPUDriver::Reply> VirtioGPUDriver::take() {
  auto used = queue_->takeUsed();
  if (!used) return std::nullopt;
  Reply reply;
  reply.usedLength = used->length;
  auto it = responses_.find(static_cast<uint16_t>(used->id));
  if (it == responses_.end()) {
    ADD_FAILURE() << "used element for an unknown head " << used->id;
    return reply;
  }
  auto bytes = queue_->read(it->second);
  responses_.erase(it);
  // Bytes past the used length were not reported as written, so they are cut off. If less than a
  // header remains, the decoded fields keep their zero defaults and only usedLength tells what
  // came back.
  bytes.resize(std::min<size_t>(bytes.size(), used->length));
  if (bytes.size() >= sizeof(CtrlHeader)) {
    reply.type = field<uint32_t>(bytes, 0);
    reply.flags = field<uint32_t>(bytes, 4);
    reply.fenceID = field<uint64_t>(bytes, 8);
    reply.ctxID = field<uint32_t>(bytes, 16);
    reply.ringIdx = bytes[20];
    reply.body.assign(bytes.begin() + sizeof(CtrlHeader), bytes.end());
  }
  return reply;
}

// take returns the next used element without comparing heads, so completions of earlier posts have
// to be taken before calling this.
VirtioGPUDriver::Reply VirtioGPUDriver::run(std::span<const uint8_t> request,
                                            uint32_t responseSize) {
  post(request, responseSize);
  auto reply = take();
  if (!reply) {
    ADD_FAILURE() << "the device did not complete the request";
    return {};
  }
  return *reply;
}

// Rounds up to whole pages and trims the last entry: 10000 bytes give three entries of 4096, 4096
// and 1808 bytes. A size of zero gives an empty list.
std::vector<VirtioGPUDriver::Entry> VirtioGPUDriver::scatteredPages(uint64_t size) {
  constexpr uint64_t page = 4096;
  size_t count = static_cast<size_t>((size + page - 1) / page);
  std::vector<uint64_t> pages;
  // Twice as many as needed, then a shuffled half: neither contiguous nor in address order.
  for (size_t i = 0; i < 2 * count; ++i) pages.push_back(ram_->alloc(page, page));
  // Seeding with the page count makes the shuffle repeatable from run to run.
  std::mt19937 rng(static_cast<uint32_t>(count));
  std::shuffle(pages.begin(), pages.end(), rng);
  std::vector<Entry> entries;
  for (size_t i = 0; i < count; ++i) {
    uint64_t len = std::min<uint64_t>(page, size - i * page);
    entries.push_back({pages[i], static_cast<uint32_t>(len), 0});
  }
  return entries;
}

void VirtioGPUDriver::writeThrough(const std::vector<Entry>& entries, uint64_t offset,
                                   std::span<const uint8_t> bytes) {
  size_t done = 0;
  uint64_t start = 0;
  for (const auto& e : entries) {
    uint64_t end = start + e.length;
    // start is the backing offset where this entry begins. Entries that end at or before the write
    // position are skipped, so the subtraction below cannot wrap. Writing 200 bytes at offset 4000
    // over 4096-byte pages puts 96 bytes at the end of the first page and 104 at the start of the
    // second.
    if (done < bytes.size() && offset + done < end) {
      uint64_t within = offset + done - start;
      size_t n = std::min<size_t>(bytes.size() - done, static_cast<size_t>(e.length - within));
      ram_->writeBytes(e.addr + within, bytes.subspan(done, n));
      done += n;
    }
    start = end;
  }
  if (done != bytes.size()) ADD_FAILURE() << "write past the end of a page list";
}

std::vector<uint8_t> VirtioGPUDriver::header(uint32_t type) {
  std::vector<uint8_t> r(sizeof(CtrlHeader), 0);
  putField<uint32_t>(r, 0, type);
  return r;
}

// The vector must already hold a full header, since byte 20 is indexed directly. Type and payload
// stay as the builder left them.
std::vector<uint8_t> VirtioGPUDriver::withHeader(std::vector<uint8_t> r, uint32_t flags,
                                                 uint64_t fenceID, uint32_t ctxID,
                                                 uint8_t ringIdx) {
  putField<uint32_t>(r, 4, flags);
  putField<uint64_t>(r, 8, fenceID);
  putField<uint32_t>(r, 16, ctxID);
  r[20] = ringIdx;
  return r;
}

namespace {

std::vector<uint8_t> request(uint32_t type, size_t size) {
  std::vector<uint8_t> r(size, 0);
  putField<uint32_t>(r, 0, type);
  return r;
}

void putRect(std::vector<uint8_t>& r, size_t at, Rect rect) {
  putField<uint32_t>(r, at, rect.x);
  putField<uint32_t>(r, at + 4, rect.y);
  putField<uint32_t>(r, at + 8, rect.width);
  putField<uint32_t>(r, at + 12, rect.height);
}

// Appends at the current end, so the fixed part must have its full size first. An entry takes 16
// bytes: address at 0, length at 8 and four zero bytes. The caller writes the entry count into the
// fixed part.
void putEntries(std::vector<uint8_t>& r, const std::vector<MemEntry>& entries) {
  size_t at = r.size();
  r.resize(at + 16 * entries.size(), 0);
  for (const auto& e : entries) {
    putField<uint64_t>(r, at, e.addr);
    putField<uint32_t>(r, at + 8, e.length);
    at += 16;
  }
}

}  // namespace

std::vector<uint8_t> VirtioGPUDriver::getEDID(uint32_t scanout) {
  auto r = request(GET_EDID, sizeof(GetEDID));
  putField<uint32_t>(r, 24, scanout);
  return r;
}

std::vector<uint8_t> VirtioGPUDriver::create2D(uint32_t id, uint32_t format, uint32_t width,
                                               uint32_t height) {
  auto r = request(RESOURCE_CREATE_2D, sizeof(ResourceCreate2D));
  putField<uint32_t>(r, 24, id);
  putField<uint32_t>(r, 28, format);
  putField<uint32_t>(r, 32, width);
  putField<uint32_t>(r, 36, height);
  return r;
}

std::vector<uint8_t> VirtioGPUDriver::unref(uint32_t id) {
  auto r = request(RESOURCE_UNREF, sizeof(ResourceUnref));
  putField<uint32_t>(r, 24, id);
  return r;
}

std::vector<uint8_t> VirtioGPUDriver::setScanout(uint32_t id, Rect rect, uint32_t scanout) {
  auto r = request(SET_SCANOUT, sizeof(SetScanout));
  putRect(r, 24, rect);
  putField<uint32_t>(r, 40, scanout);
  putField<uint32_t>(r, 44, id);
  return r;
}

std::vector<uint8_t> VirtioGPUDriver::flush(uint32_t id, Rect rect) {
  auto r = request(RESOURCE_FLUSH, sizeof(ResourceFlush));
  putRect(r, 24, rect);
  putField<uint32_t>(r, 40, id);
  return r;
}

std::vector<uint8_t> VirtioGPUDriver::transfer(uint32_t id, Rect rect, uint64_t offset) {
  auto r = request(TRANSFER_TO_HOST_2D, sizeof(TransferToHost2D));
  putRect(r, 24, rect);
  putField<uint64_t>(r, 40, offset);
  putField<uint32_t>(r, 48, id);
  return r;
}

std::vector<uint8_t> VirtioGPUDriver::attachBacking(uint32_t id,
                                                    const std::vector<Entry>& entries) {
  auto r = request(RESOURCE_ATTACH_BACKING, sizeof(ResourceAttachBacking));
  putField<uint32_t>(r, 24, id);
  putField<uint32_t>(r, 28, static_cast<uint32_t>(entries.size()));
  putEntries(r, entries);
  return r;
}

std::vector<uint8_t> VirtioGPUDriver::detachBacking(uint32_t id) {
  auto r = request(RESOURCE_DETACH_BACKING, sizeof(ResourceDetachBacking));
  putField<uint32_t>(r, 24, id);
  return r;
}

// The size is sent as given and not derived from the entries, so a test can make the two disagree.
std::vector<uint8_t> VirtioGPUDriver::createBlob(uint32_t id, const std::vector<Entry>& entries,
                                                 uint64_t size, uint32_t blobMem, uint32_t flags,
                                                 uint64_t blobID) {
  auto r = request(RESOURCE_CREATE_BLOB, sizeof(ResourceCreateBlob));
  putField<uint32_t>(r, 24, id);
  putField<uint32_t>(r, 28, blobMem);
  putField<uint32_t>(r, 32, flags);
  putField<uint32_t>(r, 36, static_cast<uint32_t>(entries.size()));
  putField<uint64_t>(r, 40, blobID);
  putField<uint64_t>(r, 48, size);
  putEntries(r, entries);
  return r;
}

std::vector<uint8_t> VirtioGPUDriver::setScanoutBlob(const BlobScanout& b) {
  auto r = request(SET_SCANOUT_BLOB, sizeof(SetScanoutBlob));
  putRect(r, 24, b.r);
  putField<uint32_t>(r, 40, b.scanout);
  putField<uint32_t>(r, 44, b.id);
  putField<uint32_t>(r, 48, b.width);
  putField<uint32_t>(r, 52, b.height);
  putField<uint32_t>(r, 56, b.format);
  // The request has room for four strides from byte 64 and four offsets from byte 80; only the
  // first plane is filled and the others stay zero.
  putField<uint32_t>(r, 64, b.stride);
  putField<uint32_t>(r, 80, b.offset);
  return r;
}

}  // namespace davoz::testsupport
