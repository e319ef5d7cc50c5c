// The "hda" suspend section: registers, the eight stream descriptors and the codec. Audio in the
// host rings, the host engine and the frame clocks are not saved; playback and capture continue
// from the saved positions.
#include <string>

#include "vmm/audio/HDAudioController.h"

namespace davoz {

namespace {

// Fills one per-node codec array from a saved list; T and N come from the destination, so a list
// of another element type does not compile.
template <class T, size_t N>
void readCodecArray(std::array<T, N>& out, std::vector<T> values, const char* label) {
  // Has to come before the copy, which writes as many elements as the list holds while out has
  // room for exactly N, six for the codec's node arrays.
  StateReader::expect(values.size(), N, label);
  std::copy(values.begin(), values.end(), out.begin());
}

}  // namespace

// Writes the fields in a fixed order with no names or tags, so snapshotRestore must read the same
// types in the same order. Holding lock_ throughout keeps a guest write or a DMA pass from
// changing half of the state in between.
void HDAudioController::snapshotSave(StateWriter& w) {
  std::lock_guard<std::mutex> g(lock_);
  w.u32(gctl_);
  w.u16(wakeen_);
  w.u16(statests_);
  w.u32(intctl_);
  w.u32(ssync_);
  w.u64(corbBase_);
  w.u16(corbWP_);
  w.u16(corbRP_);
  w.boolean(corbRPReset_);
  w.u8(corbCtl_);
  w.u8(corbSts_);
  w.u64(rirbBase_);
  w.u16(rirbWP_);
  w.u16(rintcnt_);
  w.integer(rirbCount_);
  w.u8(rirbCtl_);
  w.u8(rirbSts_);
  w.u32(icoi_);
  w.u32(icii_);
  w.u16(icis_);
  w.u64(dplBase_);
  // The last interrupt level goes along so that updateIRQ after a resume does not take an already
  // signalled MSI condition for a new one.
  w.boolean(lastLevel_.load());
  // The count precedes the records, so restore can reject a different stream count before it
  // misreads the fields behind it.
  w.u32(kStreams);
  for (const Stream& s : streams_) {
    w.u32(s.ctl);
    w.u8(s.sts);
    w.u32(s.lpib);
    w.u32(s.cbl);
    w.u16(s.lvi);
    w.u16(s.fmt);
    w.u32(s.bdpl);
    w.u32(s.bdpu);
    w.integer(s.bdlIndex);
    w.u32(s.bdlOffset);
  }
  const HDACodec& c = codec_;
  w.u8(c.dacStream);
  w.u8(c.adcStream);
  w.u16(c.dacFormat);
  w.u16(c.adcFormat);
  w.u8(c.outPinCtl);
  w.u8(c.inPinCtl);
  w.bytes(c.powerState);
  w.bytes(c.unsol);
  w.bytes(c.eapd);
  w.u16s(c.digital);
  w.bytes(c.connSelect);
  w.u32s(c.configDefault);
  w.u32(c.subsystem);
}

void HDAudioController::snapshotRestore(StateReader& r, uint32_t) {
  // Everything is read and checked before anything is assigned.
  uint32_t gctl = r.u32();
  uint16_t wakeen = r.u16();
  uint16_t statests = r.u16();
  uint32_t intctl = r.u32();
  uint32_t ssync = r.u32();
  uint64_t corbBase = r.u64();
  uint16_t corbWP = r.u16();
  uint16_t corbRP = r.u16();
  bool corbRPReset = r.boolean();
  uint8_t corbCtl = r.u8();
  uint8_t corbSts = r.u8();
  uint64_t rirbBase = r.u64();
  uint16_t rirbWP = r.u16();
  uint16_t rintcnt = r.u16();
  int64_t rirbCount = r.integer();
  uint8_t rirbCtl = r.u8();
  uint8_t rirbSts = r.u8();
  uint32_t icoi = r.u32();
  uint32_t icii = r.u32();
  uint16_t icis = r.u16();
  uint64_t dplBase = r.u64();
  bool lastLevel = r.boolean();
  StateReader::expect(r.u32(), kStreams, "HDA akış sayısı");
  // Clock fields are not in the section, so these fresh records keep their defaults for them.
  std::array<Stream, kStreams> streams{};
  for (Stream& s : streams) {
    s.ctl = r.u32();
    s.sts = r.u8();
    s.lpib = r.u32();
    s.cbl = r.u32();
    s.lvi = r.u16();
    s.fmt = r.u16();
    s.bdpl = r.u32();
    s.bdpu = r.u32();
    s.bdlIndex = r.integer();
    s.bdlOffset = r.u32();
    // The index walks a BDL of at most 256 entries; anything else is not ours.
    if (s.bdlIndex < 0 || s.bdlIndex > 255) {
      throw SuspendError::corrupt(r.context() + ": HDA BDL indeksi " + std::to_string(s.bdlIndex));
    }
  }
  HDACodec c;
  c.dacStream = r.u8();
  c.adcStream = r.u8();
  c.dacFormat = r.u16();
  c.adcFormat = r.u16();
  c.outPinCtl = r.u8();
  c.inPinCtl = r.u8();
  readCodecArray(c.powerState, r.bytes(), "HDA codec güç");
  readCodecArray(c.unsol, r.bytes(), "HDA codec unsol");
  readCodecArray(c.eapd, r.bytes(), "HDA codec eapd");
  readCodecArray(c.digital, r.u16s(), "HDA codec dijital");
  readCodecArray(c.connSelect, r.bytes(), "HDA codec bağlantı");
  readCodecArray(c.configDefault, r.u32s(), "HDA codec pin yapılandırması");
  c.subsystem = r.u32();

  // Taken only now: parsing works on locals, and an exception above leaves the controller as it
  // was.
  std::lock_guard<std::mutex> g(lock_);
  gctl_ = gctl;
  wakeen_ = wakeen;
  statests_ = statests;
  intctl_ = intctl;
  ssync_ = ssync;
  corbBase_ = corbBase;
  corbWP_ = corbWP;
  corbRP_ = corbRP;
  corbRPReset_ = corbRPReset;
  corbCtl_ = corbCtl;
  corbSts_ = corbSts;
  rirbBase_ = rirbBase;
  rirbWP_ = rirbWP;
  rintcnt_ = rintcnt;
  rirbCount_ = rirbCount;
  rirbCtl_ = rirbCtl;
  rirbSts_ = rirbSts;
  icoi_ = icoi;
  icii_ = icii;
  icis_ = icis;
  dplBase_ = dplBase;
  lastLevel_ = lastLevel;
  streams_ = streams;
  codec_ = c;
  // Cleared without a callback; snapshotResumed works out the real demand from the restored
  // streams and reports it.
  outputDemand_ = false;
}

// Second half of a restore: brings the outside world (host output, worker thread, interrupt line)
// in step with the registers. It must run after snapshotRestore, whose stream state it reads.
void HDAudioController::snapshotResumed() {
  bool demand = false;
  bool anyRunning = false;
  {
    std::lock_guard<std::mutex> g(lock_);
    for (int n = 0; n < kStreams; ++n) {
      anyRunning = anyRunning || streams_[n].running();
      if (n >= inputStreams) demand = demand || streams_[n].running();
    }
    outputDemand_ = demand;
  }
  // Called after lock_ is released, so the callback may call back into the controller.
  if (demand && onOutputDemand_) onOutputDemand_(true);
  if (anyRunning) startWorker();
  {
    std::lock_guard<std::mutex> irq(irqLock_);
    // Assumes the line is low after a resume, so that updateIRQ raises it again if the restored
    // level is high. The inner scope matters: updateIRQ takes irqLock_ itself and the mutex is not
    // recursive.
    intxLevel_ = false;
  }
  updateIRQ(false);
}

}  // namespace davoz
