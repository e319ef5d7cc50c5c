/*
 * Acts as the guest's NVMe driver: it builds queues, commands and PRP lists in guest RAM, rings
 * doorbells and recognises new completions by their phase bit. enable() comes first, as it sets up
 * the admin queue that createQueuePair() depends on. run() is the usual path: submit() stores the
 * command and rings the tail, then next() polls the paired completion queue, calling settle, if
 * set, when nothing has arrived. queues_ holds the driver's own tail, head and phase per queue,
 * which must stay in step with the device.
 */
#include "vmm/testsupport/NVMeDriver.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace davoz::testsupport {

namespace {
constexpr uint64_t kPage = 4096;
}

bool NVMeDriver::enable(int entries) {
  Queue& admin = queues_[0];
  admin = Queue{};
  admin.sqSize = admin.cqSize = static_cast<uint16_t>(entries);
  admin.sqBase = ram_->alloc(static_cast<uint64_t>(entries) * 64, kPage);
  admin.cqBase = ram_->alloc(static_cast<uint64_t>(entries) * 16, kPage);
  // Both sizes are stored less one: 32 entries give 0x001F001F.
  setReg(nvme::reg::AQA, static_cast<uint32_t>(entries - 1) << 16 | static_cast<uint32_t>(entries - 1));
  setReg(nvme::reg::ASQ, admin.sqBase, 8);
  setReg(nvme::reg::ACQ, admin.cqBase, 8);
  // CC is written last because setting EN makes the controller take up the queue addresses and
  // sizes written above.
  setReg(nvme::reg::CC, 1 | 6u << 16 | 4u << 20);  // EN, IOSQES 64 bytes, IOCQES 16 bytes
  // The ready bit is read once without waiting, so a controller that becomes ready later is
  // reported as false.
  return reg(nvme::reg::CSTS) & 1;
}

void NVMeDriver::disable() {
  setReg(nvme::reg::CC, reg(nvme::reg::CC) & ~1u);
  queues_.clear();
}

uint16_t NVMeDriver::createQueuePair(uint16_t qid, int entries, bool ien, uint16_t iv) {
  Queue& q = queues_[qid];
  q = Queue{};
  q.sqSize = q.cqSize = static_cast<uint16_t>(entries);
  q.cqid = qid;
  q.cqBase = ram_->alloc(static_cast<uint64_t>(entries) * 16, kPage);
  q.sqBase = ram_->alloc(static_cast<uint64_t>(entries) * 64, kPage);
  // The size less one goes in the upper half and the queue id in the lower: 64 entries for queue 1
  // give 0x003F0001.
  auto size = static_cast<uint32_t>(entries - 1) << 16;
  auto cq = command(0x05, 0, {size | qid, uint32_t{iv} << 16 | (ien ? 2u : 0u) | 1u});
  cq[6] = static_cast<uint32_t>(q.cqBase);
  cq[7] = static_cast<uint32_t>(q.cqBase >> 32);
  // A submission queue has to name an existing completion queue, so the completion queue is
  // created first and its failure ends the call.
  if (auto c = admin(cq); c.status != 0) return c.status;
  auto sq = command(0x01, 0, {size | qid, uint32_t{qid} << 16 | 1u});
  sq[6] = static_cast<uint32_t>(q.sqBase);
  sq[7] = static_cast<uint32_t>(q.sqBase >> 32);
  return admin(sq).status;
}

uint16_t NVMeDriver::submit(uint16_t sqid, nvme::Command cmd, bool doRing) {
  Queue& q = queues_.at(sqid);
  uint16_t cid = nextCID_++;
  // The counter goes from 0xFFFE back to 1, which keeps 0 and 0xFFFF out of the ids after a wrap.
  if (nextCID_ == 0xFFFF) nextCID_ = 1;
  cmd[0] = (cmd[0] & 0xFFFF) | uint32_t{cid} << 16;
  uint64_t at = q.sqBase + uint64_t{q.sqTail} * 64;
  for (int i = 0; i < 16; ++i) ram_->write(at + 4 * static_cast<uint64_t>(i), 4, cmd[static_cast<size_t>(i)]);
  // The caller must leave one entry free: with sqSize commands outstanding the tail would meet the
  // head, and the ring would read as empty.
  q.sqTail = static_cast<uint16_t>((q.sqTail + 1) % q.sqSize);
  if (doRing) ring(sqid);
  return cid;
}

void NVMeDriver::ring(uint16_t sqid) {
  // Tail and head doorbells alternate, 4 bytes each: queue 1 has its tail at +8 and its head at
  // +12.
  setReg(nvme::reg::doorbells + 8 * uint64_t{sqid}, queues_.at(sqid).sqTail);
}

void NVMeDriver::ringHead(uint16_t cqid) {
  setReg(nvme::reg::doorbells + 8 * uint64_t{cqid} + 4, queues_.at(cqid).cqHead);
}

std::optional<NVMeCompletion> NVMeDriver::poll(uint16_t cqid, bool doorbell) {
  Queue& q = queues_.at(cqid);
  uint64_t at = q.cqBase + uint64_t{q.cqHead} * 16;
  // The dword with the phase bit is loaded first, with acquire order, so the fields read after it
  // belong to the completion it announces.
  auto dw3 = static_cast<uint32_t>(ram_->read(at + 12, 4));
  if (static_cast<bool>(dw3 >> 16 & 1) != q.phase) return std::nullopt;
  NVMeCompletion c;
  c.result = static_cast<uint32_t>(ram_->read(at, 4));
  auto dw2 = static_cast<uint32_t>(ram_->read(at + 8, 4));
  c.sqHead = static_cast<uint16_t>(dw2);
  c.sqid = static_cast<uint16_t>(dw2 >> 16);
  c.cid = static_cast<uint16_t>(dw3);
  c.phase = dw3 >> 16 & 1;
  c.status = static_cast<uint16_t>(dw3 >> 17);
  q.cqHead = static_cast<uint16_t>((q.cqHead + 1) % q.cqSize);
  // The expected phase flips on each pass over the ring, so entries left from the previous pass do
  // not count as new.
  if (q.cqHead == 0) q.phase = !q.phase;
  if (doorbell) ringHead(cqid);
  return c;
}

NVMeCompletion NVMeDriver::next(uint16_t sqid) {
  uint16_t cqid = queues_.at(sqid).cqid;
  if (auto c = poll(cqid)) return *c;
  if (settle) settle();
  if (auto c = poll(cqid)) return *c;
  ADD_FAILURE() << "no completion on CQ " << cqid;
  return NVMeCompletion{0, 0, 0, 0, 0xFFFF, false};
}

// next() takes the oldest unread completion, so the id check holds only if no earlier command on
// this queue is still uncollected.
NVMeCompletion NVMeDriver::run(uint16_t sqid, nvme::Command cmd) {
  uint16_t cid = submit(sqid, cmd);
  NVMeCompletion c = next(sqid);
  EXPECT_EQ(c.cid, cid);
  EXPECT_EQ(c.sqid, sqid);
  return c;
}

// With length 10000 and offset 512, the pieces are 3584, 4096 and 2320 bytes. Two pages follow the
// first, so prp2 points to a list; a single one would have gone into prp2 directly. offset must be
// below 4096, and listOffset must be a multiple of 8 below 4096.
NVMeBuffer NVMeDriver::buffer(size_t length, uint64_t offset, uint64_t listOffset) {
  NVMeBuffer b;
  b.length = length;
  size_t first = std::min<size_t>(kPage - offset, length);
  size_t rest = length - first;
  size_t pages = (rest + kPage - 1) / kPage;
  // Pages are handed out back to front so that consecutive pieces are never adjacent.
  std::vector<uint64_t> pool;
  for (size_t i = 0; i <= pages; ++i) pool.push_back(ram_->alloc(kPage, kPage, true));
  std::reverse(pool.begin(), pool.end());
  b.prp1 = pool[0] + offset;
  b.pieces.emplace_back(b.prp1, first);
  std::vector<uint64_t> data(pool.begin() + 1, pool.end());
  for (size_t i = 0; i < data.size(); ++i) {
    b.pieces.emplace_back(data[i], std::min<size_t>(kPage, rest - i * kPage));
  }
  if (data.empty()) return b;
  if (data.size() == 1) {
    b.prp2 = data[0];
    return b;
  }
  // PRP list; the last slot of a list page chains to the next one when entries remain.
  uint64_t list = ram_->alloc(kPage, kPage, true) + listOffset;
  b.prp2 = list;
  uint64_t slots = (kPage - (list & (kPage - 1))) / 8;
  size_t i = 0;
  while (i < data.size()) {
    size_t left = data.size() - i;
    // With listOffset 4080 the first list page has two slots. For three data pages, the first slot
    // takes one entry and the second becomes the link, since two entries remain; a lone last entry
    // would have used that slot itself.
    if (slots == 1 && left > 1) {
      uint64_t nextList = ram_->alloc(kPage, kPage, true);
      ram_->write(list, 8, nextList);
      list = nextList;
      slots = kPage / 8;
      continue;
    }
    ram_->write(list, 8, data[i++]);
    list += 8;
    --slots;
  }
  return b;
}

std::vector<uint8_t> NVMeDriver::read(const NVMeBuffer& b) {
  std::vector<uint8_t> out;
  for (auto [gpa, len] : b.pieces) {
    auto piece = ram_->readBytes(gpa, len);
    out.insert(out.end(), piece.begin(), piece.end());
  }
  return out;
}

void NVMeDriver::write(const NVMeBuffer& b, std::span<const uint8_t> bytes) {
  size_t at = 0;
  for (auto [gpa, len] : b.pieces) {
    // The inner minimum keeps the subtraction from going below zero. Once bytes runs out, n is 0
    // and the remaining pieces keep their old content.
    size_t n = std::min(len, bytes.size() - std::min(at, bytes.size()));
    ram_->writeBytes(gpa, bytes.subspan(at, n));
    at += n;
  }
}

nvme::Command NVMeDriver::command(uint8_t opcode, uint32_t nsid, std::array<uint32_t, 6> cdw) {
  nvme::Command c{};
  c[0] = opcode;
  c[1] = nsid;
  for (size_t i = 0; i < 6; ++i) c[10 + i] = cdw[i];
  return c;
}

void NVMeDriver::setData(nvme::Command& cmd, const NVMeBuffer& b) {
  cmd[6] = static_cast<uint32_t>(b.prp1);
  cmd[7] = static_cast<uint32_t>(b.prp1 >> 32);
  cmd[8] = static_cast<uint32_t>(b.prp2);
  cmd[9] = static_cast<uint32_t>(b.prp2 >> 32);
}

nvme::Command NVMeDriver::rw(bool write, uint64_t slba, uint32_t nlb, const NVMeBuffer& b,
                             uint32_t nsid) {
  // The block count is stored less one, so 8 blocks become 7 and nlb must be at least 1.
  auto c = command(write ? 0x01 : 0x02, nsid,
                   {static_cast<uint32_t>(slba), static_cast<uint32_t>(slba >> 32), nlb - 1});
  setData(c, b);
  return c;
}

NVMeCompletion NVMeDriver::identify(uint8_t cns, uint32_t nsid, std::vector<uint8_t>* out) {
  NVMeBuffer& b = scratch(4096);
  auto cmd = command(0x06, nsid, {cns});
  setData(cmd, b);
  auto c = admin(cmd);
  if (out) *out = read(b);
  return c;
}

// Keeps one buffer per length, because guest RAM from alloc() is not given back. Its content lasts
// until the next use of that length: identify() and a 4096-byte block transfer share the same
// buffer.
NVMeBuffer& NVMeDriver::scratch(size_t length) {
  auto it = scratch_.find(length);
  if (it == scratch_.end()) it = scratch_.emplace(length, buffer(length, 0)).first;
  return it->second;
}

NVMeCompletion NVMeDriver::readBlocks(uint16_t sq, uint64_t slba, uint32_t nlb, int blockSize,
                                      std::vector<uint8_t>& out) {
  NVMeBuffer& b = scratch(size_t{nlb} * static_cast<size_t>(blockSize));
  auto c = run(sq, rw(false, slba, nlb, b));
  // The copy is made whatever the status, so after a failed read out can hold bytes from an
  // earlier use of the buffer.
  out = read(b);
  return c;
}

NVMeCompletion NVMeDriver::writeBlocks(uint16_t sq, uint64_t slba, std::span<const uint8_t> data,
                                       int blockSize) {
  NVMeBuffer& b = scratch(data.size());
  write(b, data);
  // The data length should be a multiple of blockSize, as the division drops a partial block from
  // the count.
  return run(sq, rw(true, slba, static_cast<uint32_t>(data.size() / static_cast<size_t>(blockSize)), b));
}

}  // namespace davoz::testsupport
