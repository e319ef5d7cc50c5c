// Suspend of a running machine into a directory and its resume in a new process.
//
// Threads: suspend runs on the caller's thread while the vCPUs run and reaches them only
// through the pause gate, the suspend latch, forced exits and parked jobs; vCPU registers are
// read by parked jobs on the vCPUs' own threads. resume runs on the thread that then runs
// vCPU 0; every other vCPU restores itself on its own thread when started. None of the locks
// taken here is held while another one is taken.
#include "vmm/machine/MachineSuspend.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <thread>
#include <typeinfo>

#include "base/Clock.h"
#include "base/FileBytes.h"
#include "base/Log.h"
#include "base/Semaphore.h"
#include "vmm/machine/SuspendFolder.h"
#include "vmm/machine/SuspendRAM.h"
#include "vmm/machine/HVMachine.h"
#include "vmm/machine/FunctionHost.h"
#include "vmm/machine/SMPState.h"
#include "vmm/machine/VCPU.h"
#include "vmm/machine/VCPUSet.h"
#include "vmm/snapshot/Snapshotable.h"

namespace davoz {

namespace {

// The separator goes before each item but the first, so a single item comes back unchanged and an
// empty list gives an empty string.
std::string join(const std::vector<std::string>& items, const char* separator) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += separator;
    out += items[i];
  }
  return out;
}

// Used for elapsed times alone: both callers subtract an earlier reading from a later one.
uint64_t monotonicNanos() { return base::ticksToNanos(base::hostTicks()); }

}  // namespace

// Walks the device list once for two purposes: it builds the entries that save and restore use
// and, when blockers is non-null, gathers the reasons against a suspend. A snapshotable device
// that reports a blocker still gets its entry, and the walk goes on so that the user sees the
// reasons together.
std::vector<MachineSuspend::Entry> MachineSuspend::entries(
    std::vector<std::string>* blockers) const {
  std::vector<Entry> entries;
  const auto list = machine_.devices();
  for (size_t i = 0; i < list.size(); ++i) {
    MMIODevice& device = *list[i];
    if (auto* s = dynamic_cast<Snapshotable*>(&device)) {
      // The list index is part of the tag, so adding, removing or reordering devices changes the
      // tags after that point and resume rejects the image. The entry also keeps the shared
      // pointer, because s is a bare pointer into that device.
      entries.push_back({snapshotSectionTag(i, device.base(), s->snapshotKind()), list[i], s});
      if (blockers) {
        if (auto text = s->snapshotBlocker()) blockers->push_back(*text);
      }
    } else if (blockers) {
      blockers->push_back(unsupportedDeviceBlocker(dynamic_cast<SuspendBlocking*>(&device),
                                                   device.typeName(),
                                                   device.base()));
    }
  }
  return entries;
}

std::vector<std::string> MachineSuspend::blockers() const {
  std::vector<std::string> blockers;
  entries(&blockers);
  return blockers;
}

// Builds the string that writeImage stores and resume compares byte for byte, so a change to its
// format makes existing images unusable. With two vCPUs, a GIC and no MSI the middle reads
// "cpus=2;gic=true;msi=false". A FunctionHost adds its own topology in parentheses after its tag.
std::string MachineSuspend::topology(const std::string& extraTopology) const {
  std::string devs;
  for (const Entry& e : entries(nullptr)) {
    if (!devs.empty()) devs += ",";
    devs += e.tag;
    if (auto* host = dynamic_cast<FunctionHost*>(e.device.get())) {
      devs += "(" + host->snapshotTopology() + ")";
    }
  }
  auto flag = [](bool b) { return b ? "true" : "false"; };
  return "ram=" + std::to_string(machine_.ramSize()) + ";base=" + hex(machine_.ramBase()) +
         ";cpus=" + std::to_string(machine_.cpuCount()) + ";gic=" + flag(machine_.hasGIC()) + ";msi=" +
         flag(machine_.hasMSI()) + ";devs=[" + devs + "];" + extraTopology;
}

// Undoes the latch and the closed gate after a failed suspend. The gate is opened only if the
// machine was not paused before, so a guest the user had paused stays paused.
void MachineSuspend::release(bool wasPaused) {
  access_.latch.release(machine_.pauseGate(), !wasPaused);
}

void MachineSuspend::stopCPUs(double timeout) {
  // The gate closes before the vCPUs are disturbed; in the other order a vCPU forced out of the
  // guest could find it open and go straight back in.
  machine_.pauseGate().set(true);
  access_.vcpus.forceRunningOut();
  access_.vcpus.wakeAll();
  // The timeout is a double, and steady_clock time points do not take fractional seconds
  // implicitly, hence the cast to the clock's own duration.
  const auto deadline =
      std::chrono::steady_clock::now() +
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(
          std::chrono::duration<double>(timeout));
  for (;;) {
    int running = 0;
    const bool settled = access_.vcpus.smp().settled(running);
    const int parked = machine_.pauseGate().parkedCount();
    // Success needs settled start states and as many parked vCPUs as running ones. With three
    // running and two parked the loop kicks again and sleeps 5 ms. Zero running is not taken as
    // stopped, since 0 == 0 would otherwise pass.
    if (settled && running > 0 && parked == running) return;
    if (std::chrono::steady_clock::now() >= deadline) {
      throw SuspendError::refused("vCPU'lar " + std::to_string(static_cast<int64_t>(timeout)) +
                                  " sn içinde durmadı (çalışan " + std::to_string(running) +
                                  ", bekleyen " + std::to_string(parked) + ")");
    }
    // A vCPU that re-entered the guest or fell asleep in WFI since the last poll is caught
    // again.
    access_.vcpus.forceRunningOut();
    access_.vcpus.wakeAll();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

std::vector<std::optional<VCPUSnapshot>> MachineSuspend::captureVCPUs(double timeout) {
  struct Capture {
    std::mutex lock;
    std::condition_variable cond;
    std::vector<std::optional<VCPUSnapshot>> slots;
    std::vector<std::string> errors;
    int outstanding = 0;
    bool finished = false;  // a late job must not write into a capture that gave up
  };
  // Shared ownership lets a job that runs after the timeout still lock valid memory; a capture on
  // this stack frame would be gone by then.
  auto capture = std::make_shared<Capture>();
  capture->slots.resize(static_cast<size_t>(machine_.cpuCount()));
  // One tick reading is handed to all the jobs, so the snapshots refer to the same instant however
  // late each job runs.
  const uint64_t now = base::hostTicks();
  const std::vector<bool> running = access_.vcpus.smp().runningSet();
  std::vector<VCPU*> posted;
  for (size_t i = 0; i < running.size(); ++i) {
    if (!running[i]) continue;
    VCPU* v = &access_.vcpus[static_cast<int>(i)];
    {
      std::lock_guard<std::mutex> lock(capture->lock);
      // Counted before the job is posted, since a parked vCPU may run it at once, and under the
      // lock because earlier jobs may be counting down already. A brief zero between two posts
      // does no harm: the wait begins after the last post.
      ++capture->outstanding;
    }
    const bool gic = machine_.hasGIC();
    machine_.postParkedJob(v->index, [capture, v, gic, now] {
      std::optional<VCPUSnapshot> snapshot;
      std::string error;
      try {
        snapshot = VCPUSnapshot::capture(v->id, gic, now);
        // The timer mask and the system register store live in the VCPU record, so they are copied
        // here on top of what the capture call returned.
        snapshot->softMasked = v->vtimerMasked;
        snapshot->sysregStore = {v->sysregStore.entries().begin(), v->sysregStore.entries().end()};
      } catch (const HVError& e) {
        error = "vCPU" + std::to_string(v->index) + ": " + e.description();
      }
      // From here the job holds the lock, so its result, the countdown and the finished flag are
      // seen together by the waiting thread.
      std::lock_guard<std::mutex> guard(capture->lock);
      if (capture->finished) return;
      if (snapshot) {
        capture->slots[static_cast<size_t>(v->index)] = std::move(snapshot);
      } else {
        capture->errors.push_back(error);
      }
      if (--capture->outstanding == 0) capture->cond.notify_all();
    });
    posted.push_back(v);
  }
  machine_.pauseGate().set(true);  // wakes the parked vCPUs so they find their jobs at once
  std::unique_lock<std::mutex> lock(capture->lock);
  const bool done = capture->cond.wait_for(
      lock, std::chrono::duration<double>(timeout), [&] { return capture->outstanding == 0; });
  // Set while the lock from the wait is still held: a job either reported before this point or
  // sees the flag and drops its result.
  capture->finished = true;
  lock.unlock();
  if (!done) {
    // Jobs that have not been picked up are withdrawn, each under its vCPU's lock, so that they do
    // not run when the guest goes on after the failed suspend.
    for (VCPU* v : posted) {
      std::lock_guard<std::mutex> g(v->parkedJobLock);
      v->parkedJob = nullptr;
    }
    throw SuspendError::refused("vCPU durumu okunamadı (zaman aşımı)");
  }
  // With the count at zero each job has reported, so errors and slots can be used without the
  // lock. One unreadable vCPU fails the whole suspend.
  if (!capture->errors.empty()) throw SuspendError::refused(join(capture->errors, "; "));
  return std::move(capture->slots);
}

// Works in the order refuse, latch, park, quiesce, write. Blockers are checked first, while
// nothing has been changed that would need undoing. After success the devices stay quiesced and
// the vCPUs parked, so the guest does not run on past the state in the image.
MachineSuspend::Result MachineSuspend::suspend(const std::string& directory,
                                               const std::string& extraTopology,
                                               const std::string& info,
                                               const SideFiles& sideFiles) {
  std::vector<std::string> blockers = this->blockers();
  if (!blockers.empty()) throw SuspendError::refused(join(blockers, "; "));
  // Must be read before stopCPUs, which closes the gate itself and would make the machine look
  // paused by the user.
  const bool wasPaused = machine_.pauseGate().isPaused();
  machine_.setSuspendLatched(true);
  try {
    stopCPUs(10);
  } catch (...) {
    release(wasPaused);
    throw;
  }
  // Taken once the vCPUs are parked, so the logged duration leaves out the wait for them.
  const uint64_t start = monotonicNanos();
  std::vector<Entry> quiesced = entries(nullptr);
  for (auto& e : quiesced) e.snapshotable->snapshotQuiesce();
  try {
    return writeImage(directory, extraTopology, info, start, sideFiles);
  } catch (...) {
    // Devices come back before the vCPUs are let go; otherwise a vCPU could reach a device that is
    // still quiesced.
    for (auto& e : quiesced) e.snapshotable->snapshotResumed();
    release(wasPaused);
    throw;
  }
}

// Gathers the sections in memory, writes RAM and the side files into the folder, then state.bin,
// and commits last. An exception on the way leaves the cleanup of devices and vCPUs to suspend.
MachineSuspend::Result MachineSuspend::writeImage(const std::string& directory,
                                                  const std::string& extraTopology,
                                                  const std::string& info, uint64_t startNanos,
                                                  const SideFiles& sideFiles) {
  SuspendImage image;
  image.topology = topology(extraTopology);
  image.info = info;

  std::vector<std::optional<VCPUSnapshot>> snapshots = captureVCPUs(10);
  std::vector<PSCI::PowerState> power = machine_.powerStates();
  StateWriter vcpus;
  // Section layout: the vCPU count, then for each vCPU its power state, a presence flag and, if
  // present, the snapshot. With two vCPUs and the second off, the record ends in its power state
  // and a false flag. resume reads in exactly this order.
  vcpus.u32(static_cast<uint32_t>(machine_.cpuCount()));
  for (size_t i = 0; i < snapshots.size(); ++i) {
    vcpus.u8(static_cast<uint8_t>(power[i]));
    vcpus.boolean(snapshots[i].has_value());
    if (snapshots[i]) snapshots[i]->encode(vcpus);
  }
  image.sections.push_back({"vcpus", 1, std::move(vcpus.data)});

  std::vector<uint8_t> gic;
  if (machine_.hasGIC()) {
    hv_gic_state_t state = hv_gic_state_create();
    if (!state) {
      throw SuspendError::refused("hv_gic_state_create başarısız (GIC durumu temsil edilemiyor)");
    }
    // Releases the state object at the end of the block, also when one of the size or data calls
    // below throws.
    struct Release {
      hv_gic_state_t s;
      ~Release() { hv_gic_state_release(s); }
    } release{state};
    size_t size = 0;
    hv_return_t r = hv_gic_state_get_size(state, &size);
    if (r != HV_SUCCESS) throw HVError::hv("hv_gic_state_get_size", r);
    gic.resize(size);
    r = hv_gic_state_get_data(state, gic.data());
    if (r != HV_SUCCESS) throw HVError::hv("hv_gic_state_get_data", r);
  }
  // Added even without a GIC, with an empty payload, because resume treats a missing section as
  // corruption and an empty one as nothing to restore.
  image.sections.push_back({"gic", 1, std::move(gic)});

  for (const Entry& e : entries(nullptr)) {
    StateWriter w;
    e.snapshotable->snapshotSave(w);
    image.sections.push_back({e.tag, e.snapshotable->snapshotVersion(), std::move(w.data)});
  }

  std::filesystem::path target(directory);
  if (target.filename().empty()) target = target.parent_path();  // "dir/" names "dir"
  // Stale folders of the target (a runner killed mid-suspend left a copy of guest RAM) go first.
  SuspendFolder folder(target);
  const SuspendRAM::Summary summary = SuspendRAM::write(
      access_.ram.data(), static_cast<uint64_t>(access_.ram.size()), (folder.path() / "ram.bin").string());
  // The summary can be stored only after the RAM is written, as the write produces it; resume
  // needs it to read ram.bin back.
  image.sections.push_back({"ram", 1, summary.encode()});

  // The caller's files go in before the rename, so that no power loss leaves an image without
  // them.
  if (sideFiles) {
    for (const auto& [name, text] : sideFiles()) {
      folder.writeFile(name, {reinterpret_cast<const uint8_t*>(text.data()), text.size()}, name);
    }
  }
  const std::vector<uint8_t> bytes = image.encode();
  // The file gets its real name only after it is written in full, so a partial write does not
  // stand under the name loadImage opens.
  folder.writeFile("state.bin.tmp", bytes, "state.bin");
  folder.renameInside("state.bin.tmp", "state.bin", "state.bin");
  folder.commit("state.bin");

  const uint64_t ms = (monotonicNanos() - startNanos) / 1'000'000;
  base::logInfo(base::LogTag::suspendImage,
                base::format("durum yazıldı: %s (state %zu B, RAM %llu MiB / %llu MiB, %llu ms)",
                             directory.c_str(), bytes.size(),
                             static_cast<unsigned long long>(summary.dataBytes >> 20),
                             static_cast<unsigned long long>(static_cast<uint64_t>(access_.ram.size()) >> 20),
                             static_cast<unsigned long long>(ms)));
  return {static_cast<int64_t>(bytes.size()), static_cast<int64_t>(summary.dataBytes)};
}

// Reads and decodes state.bin alone, with its size capped at maxStateBytes; ram.bin is left to
// resume, which has the machine memory to fill.
SuspendImage MachineSuspend::loadImage(const std::string& directory) {
  const std::string path = directory + "/state.bin";
  // The bundle is the user's folder: whatever stands at the name is checked before it is read.
  const base::RegularFile file = base::readRegularFile(path, SuspendImage::maxStateBytes);
  if (file.status == base::RegularFile::Status::notRegular ||
      file.status == base::RegularFile::Status::tooLarge) {
    throw SuspendError::io(path + " okunamadı: " + file.reason(SuspendImage::maxStateBytes));
  }
  if (!file.ok()) throw SuspendError::io(path + " okunamadı");
  return SuspendImage::decode(file.bytes);
}

// Restores in dependency order: identity check, RAM, vCPU records, GIC, devices, then vCPU 0 on
// this thread. A failure may come after RAM or devices were already overwritten, so the machine
// must not be run after an exception.
MachineStop MachineSuspend::resume(const std::string& directory, const SuspendImage& image,
                                   const std::string& extraTopology, int64_t maxExits,
                                   const std::function<void()>& onLoaded) {
  const std::string current = topology(extraTopology);
  if (current != image.topology) {
    throw SuspendError::mismatch("makine kimliği değişti\n  kayıt: " + image.topology +
                                 "\n  şimdi: " + current);
  }
  const SuspendImage::Section* ram = image.section("ram");
  const SuspendImage::Section* vcpuSection = image.section("vcpus");
  const SuspendImage::Section* gic = image.section("gic");
  if (!ram || !vcpuSection || !gic) throw SuspendError::corrupt("zorunlu bölüm eksik");

  const uint64_t start = monotonicNanos();
  const SuspendRAM::Summary summary = SuspendRAM::Summary::decode(ram->payload);
  // Compared before the read, which gets just a pointer to guest RAM and the summary and so cannot
  // learn the machine's real size from its arguments.
  if (summary.size != static_cast<uint64_t>(machine_.ramSize())) {
    throw SuspendError::mismatch("RAM " + std::to_string(summary.size) + " ≠ " +
                                 std::to_string(machine_.ramSize()));
  }
  SuspendRAM::read(access_.ram.data(), summary, directory + "/ram.bin");

  StateReader r(vcpuSection->payload, "vcpus");
  StateReader::expect(r.u32(), machine_.cpuCount(), "vCPU sayısı");
  std::vector<PSCI::PowerState> power;
  std::vector<std::optional<VCPUSnapshot>> saved;
  for (int i = 0; i < machine_.cpuCount(); ++i) {
    const std::optional<PSCI::PowerState> state = PSCI::powerState(r.u8());
    if (!state) throw SuspendError::corrupt("güç durumu");
    power.push_back(*state);
    saved.push_back(r.boolean() ? std::optional(VCPUSnapshot::decode(r)) : std::nullopt);
  }
  // This thread goes on to run vCPU 0 and dereferences its snapshot below, so an image without a
  // powered-on vCPU 0 cannot be resumed.
  if (power[0] != PSCI::PowerState::on || !saved[0]) {
    throw SuspendError::corrupt("vCPU0 kayıtlı değil");
  }

  if (machine_.hasGIC() && !gic->payload.empty()) {
    hv_return_t rc = hv_gic_set_state(gic->payload.data(), gic->payload.size());
    if (rc != HV_SUCCESS) {
      throw SuspendError::unsupportedVersion(
          "hv_gic_set_state 0x" + hex(static_cast<uint32_t>(rc)) +
          " (macOS güncellemesi GIC biçimini değiştirmiş olabilir)");
    }
  }

  const std::vector<Entry> restored = entries(nullptr);
  for (const Entry& e : restored) {
    // Sections are found by tag, not by position, and each device gets the version its section was
    // saved with.
    const SuspendImage::Section* s = image.section(e.tag);
    if (!s) throw SuspendError::mismatch("aygıt bölümü yok: " + e.tag);
    restoreSnapshotSection(*e.snapshotable, e.tag, s->version, s->payload);
  }

  // One instant for every vCPU keeps their counters consistent with each other; the guest sees
  // no time pass while it was suspended. Modulo 2^64 on purpose: the host clock of this boot
  // may be below the saved counter.
  const uint64_t now = base::hostTicks();
  for (auto& s : saved) {
    // The guest's virtual counter is the host counter minus this offset. With now at 1000 and a
    // saved value of 5000 the offset wraps to -4000, and 1000 - (-4000) gives 5000 again.
    if (s) s->resumeOffset = now - s->guestVirtual;
  }
  restoreVCPU(access_.vcpus[0], *saved[0], machine_.hasGIC());
  // Comes after the GIC state is set, because a device may drive its interrupt line here, as PL011
  // does, and setting the GIC state later would overwrite that.
  for (const Entry& e : restored) e.snapshotable->snapshotResumed();

  const uint64_t ms = (monotonicNanos() - start) / 1'000'000;
  base::logInfo(
      base::LogTag::suspendImage,
      base::format("durum yüklendi: %s (RAM %llu MiB, %llu ms); devam ediliyor", directory.c_str(),
                   static_cast<unsigned long long>(summary.dataBytes >> 20),
                   static_cast<unsigned long long>(ms)));
  if (onLoaded) onLoaded();
  // Applies to this thread, which is about to become vCPU 0's.
  applyVCPUThreadQoS(machine_.settings().vcpuQoS);

  // The callback holds power and saved by reference, which works because runBootCPU does not
  // return until the machine stops and these locals live that long.
  return machine_.runBootCPU(maxExits, true, [this, &power, &saved](int64_t epoch) {
    for (int i = 1; i < machine_.cpuCount(); ++i) {
      const auto idx = static_cast<size_t>(i);
      if (power[idx] != PSCI::PowerState::on || !saved[idx]) continue;
      // The state is in place before the start is requested and signalled, since the vCPU's own
      // thread picks it up when it starts. vCPUs that were off are skipped.
      access_.vcpus[i].restoreState = saved[idx];
      access_.vcpus.smp().requestStart(i, epoch);
      access_.vcpus.signalStart(i);
    }
  });
}

}  // namespace davoz
