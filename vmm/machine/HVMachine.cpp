// Creation, tear-down, queries and loading.
#include "vmm/machine/HVMachine.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <type_traits>

#include "base/Clock.h"
#include "base/Log.h"
#include "base/Semaphore.h"
#include "base/Thread.h"
#include "base/Worker.h"
#include "platform/hypervisor/VcpuScheme.h"
#include "vmm/machine/SMPState.h"
#include "vmm/machine/VCPU.h"

namespace davoz {

void HVMachine::chooseVCPUScheme() {
  // A lone vCPU takes turns with nobody: the serial translation is correct for it and cheaper
  // (plain loads and stores for its atomics, no host barriers). With more, parallel unless the
  // settings ask for turns; the stand-in falls back to turns where its emulator cannot
  // translate for parallel engines.
  const bool turns = settings_.vcpuTurns;
  const bool wanted = cpuCount_ > 1 && !turns;
  const hv_return_t r =
      hv_vm_set_vcpu_scheme(wanted ? HV_VCPU_SCHEME_PARALLEL : HV_VCPU_SCHEME_TURNS);
  if (r != HV_SUCCESS) throw HVError::hv("hv_vm_set_vcpu_scheme", r);
  if (cpuCount_ == 1) return;
  const bool parallel = hv_vm_get_vcpu_scheme() == HV_VCPU_SCHEME_PARALLEL;
  base::logInfo(base::LogTag::none, parallel ? "vCPU düzeni: paralel"
                                    : turns  ? "vCPU düzeni: sırayla (HV_VCPU_TURNS=1)"
                                             : "vCPU düzeni: sırayla (paralel çeviri yok)");
}

std::string HVMachine::LoopEnd::toString() const {
  switch (kind) {
    case Kind::stop: return "stop(" + stop.toString() + ")";
    case Kind::cpuOff: return "cpuOff";
    case Kind::halted: return "halted";
  }
  return "";
}

int HVMachine::cpuCountFromText(const char* text, int defaultCount) {
  int value = defaultCount;
  if (text) {
    std::string s(text);
    auto notSpace = [](unsigned char c) { return !std::isspace(c); };
    s.erase(s.begin(), std::find_if(s.begin(), s.end(), notSpace));
    s.erase(std::find_if(s.rbegin(), s.rend(), notSpace).base(), s.end());
    size_t i = (!s.empty() && (s[0] == '+' || s[0] == '-')) ? 1 : 0;
    bool digits = i < s.size() && std::all_of(s.begin() + static_cast<long>(i), s.end(),
                                               [](unsigned char c) { return std::isdigit(c); });
    if (digits) {
      errno = 0;
      long long v = std::strtoll(s.c_str(), nullptr, 10);
      if (errno == 0) value = static_cast<int>(std::clamp<long long>(v, INT_MIN, INT_MAX));
    }
  }
  return std::clamp(value, 1, maxCPUs);
}

uint64_t HVMachine::redistributorStride() {
  size_t size = 0;
  if (hv_gic_get_redistributor_size(&size) != HV_SUCCESS || size < 1) return 0x20000;
  return size;
}

HVMachine::HVMachine(uint64_t ramBase, int ramMiB, bool gic, int cpus, MonitorSettings settings)
    : settings_(std::move(settings)),
      ramBase_(ramBase),
      ramSize_(static_cast<int64_t>(ramMiB) * (int64_t{1} << 20)),
      ramMiB_(ramMiB),
      cpuCount_(std::clamp(cpus, 1, maxCPUs)),
      smp_(std::make_shared<SMPState>(cpuCount_)),
      sample_(settings_.sample),
      xstats_(settings_.exitStats),
      trace_(settings_.trace),
      mmioLog_(settings_.mmioLog ? std::make_unique<MMIOAccessLog>(base::HostClock::shared()) : nullptr),
      sysregs_(trace_),
      cpuThrottle_(std::make_unique<CPUThrottle>()),
      hasGIC_(gic),
      interrupts_(settings_.spiRetrigger, trace_, [this] { wakeAll(); }),
      wfiTuning_(settings_.wfiSpinNanos, settings_.wfiPollNanos) {}

std::shared_ptr<HVMachine> HVMachine::create(uint64_t ramBase, int ramMiB, bool gic, int cpus,
                                             MonitorSettings settings) {
  std::shared_ptr<HVMachine> machine(new HVMachine(ramBase, ramMiB, gic, cpus, std::move(settings)));
  // A failure below releases the partly built machine; its destructor ends the threads that
  // were started and gives back what was taken.
  machine->init();
  return machine;
}

void HVMachine::init() {
  // Guest RAM is a shared mapping of a memfd so that a second view of guest pages can be made.
  if (ramSize_ > 0) {
    ramFD_ = static_cast<int>(::memfd_create("davoz-guest-ram", MFD_CLOEXEC));
    if (ramFD_ >= 0 && ::ftruncate(ramFD_, ramSize_) == 0) {
      void* p = ::mmap(nullptr, static_cast<size_t>(ramSize_), PROT_READ | PROT_WRITE, MAP_SHARED,
                       ramFD_, 0);
      if (p != MAP_FAILED) ram_ = static_cast<uint8_t*>(p);
    }
  }
  if (!ram_) throw HVError::guest("bellek ayrılamadı (" + std::to_string(ramMiB_) + " MiB)");

  vcpus_.push_back(std::make_shared<VCPU>(0));

  hv_return_t r = hv_vm_create(nullptr);
  if (r != HV_SUCCESS) throw HVError::hv("hv_vm_create", r);
  vmCreated_ = true;
  chooseVCPUScheme();

  if (hasGIC_) {
    struct Release {
      void operator()(hv_gic_config_t c) const { hv_gic_config_release(c); }
    };
    using Config = std::unique_ptr<std::remove_pointer_t<hv_gic_config_t>, Release>;
    auto baseConfig = [] {
      Config config(hv_gic_config_create());
      hv_return_t rc;
      if ((rc = hv_gic_config_set_distributor_base(config.get(), VirtMap::gicDist)) != HV_SUCCESS) {
        throw HVError::hv("gic dist", rc);
      }
      if ((rc = hv_gic_config_set_redistributor_base(config.get(), VirtMap::gicRedist)) != HV_SUCCESS) {
        throw HVError::hv("gic redist", rc);
      }
      return config;
    };
    Config config = baseConfig();
    if (settings_.msix) {
      interrupts_.setHasMSI(InterruptLines::configureMSIFrame(config.get()));
      // A frame refused halfway (its base set, its range not) would make the GIC refuse the
      // whole configuration: the machine then goes on without MSI on a configuration without it.
      if (!interrupts_.hasMSI()) config = baseConfig();
    }
    if ((r = hv_gic_create(config.get())) != HV_SUCCESS) throw HVError::hv("hv_gic_create", r);
  }

  r = hv_vm_map(ram_, ramBase_, static_cast<size_t>(ramSize_),
                HV_MEMORY_READ | HV_MEMORY_WRITE | HV_MEMORY_EXEC);
  if (r != HV_SUCCESS) throw HVError::hv("hv_vm_map", r);
  ramMapped_ = true;

  setupVCPU(*vcpus_[0]);
  smp_->setId(0, vcpus_[0]->id);

  for (int i = 1; i < cpuCount_; ++i) {
    auto vcpu = std::make_shared<VCPU>(i);
    vcpus_.push_back(vcpu);
    auto start = std::make_shared<base::Semaphore>();
    auto done = std::make_shared<base::Semaphore>();
    startSems_.push_back(start);
    doneSems_.push_back(done);
    auto ready = std::make_shared<base::Semaphore>();
    auto box = std::make_shared<ErrorBox>();
    std::weak_ptr<HVMachine> weak = weak_from_this();
    vcpuThreads_.emplace_back(vcpuThreadMain, this, weak, vcpu, smp_, start, ready, done, box);
    ready->wait();
    if (box->error) {
      throw HVError::guest("vCPU" + std::to_string(i) + " oluşturulamadı: " +
                           box->error->description());
    }
  }
}

void HVMachine::setupVCPU(VCPU& v) {
  hv_return_t r = hv_vcpu_create(&v.id, &v.exitInfo, nullptr);
  if (r != HV_SUCCESS) throw HVError::hv("hv_vcpu_create(" + std::to_string(v.index) + ")", r);
  try {
    configureVCPU(v);
  } catch (...) {
    // A vCPU that is not recorded would keep the VM from being destroyed.
    hv_vcpu_destroy(v.id);
    v.exitInfo = nullptr;
    throw;
  }
}

void HVMachine::configureVCPU(VCPU& v) {
  hv_return_t r;
  uint64_t mpidr = PSCI::affinity(v.index) | 0x8000'0000ULL;  // bit 31 reads as one
  if ((r = hv_vcpu_set_sys_reg(v.id, HV_SYS_REG_MPIDR_EL1, mpidr)) != HV_SUCCESS) {
    throw HVError::hv("MPIDR_EL1", r);
  }
  if (trace_) {
    uint64_t typer = 0, readBack = 0;
    hv_gic_get_redistributor_reg(v.id, HV_GIC_REDISTRIBUTOR_REG_GICR_TYPER, &typer);
    hv_vcpu_get_sys_reg(v.id, HV_SYS_REG_MPIDR_EL1, &readBack);
    base::logDebug(base::LogTag::none, base::format("gic vcpu%d id=%llu GICR_TYPER=0x%s MPIDR=0x%s",
                                                    v.index, static_cast<unsigned long long>(v.id),
                                                    hex(typer).c_str(), hex(readBack).c_str()));
  }
  uint64_t dfr0 = 0;
  if ((r = hv_vcpu_get_sys_reg(v.id, HV_SYS_REG_ID_AA64DFR0_EL1, &dfr0)) != HV_SUCCESS) {
    throw HVError::hv("get DFR0", r);
  }
  if (v.index == 0 && trace_)
    base::logDebug(base::LogTag::none, base::format("DFR0 önce=0x%s", hex(dfr0).c_str()));
  uint64_t pmuVer = settings_.pmu ? 1 : 0;  // PMUv3 unless turned off
  dfr0 = (dfr0 & ~0xF00ULL) | (pmuVer << 8);
  if ((r = hv_vcpu_set_sys_reg(v.id, HV_SYS_REG_ID_AA64DFR0_EL1, dfr0)) != HV_SUCCESS) {
    throw HVError::hv("set DFR0", r);
  }
  if (v.index == 0 && trace_) {
    uint64_t after = 0;
    hv_vcpu_get_sys_reg(v.id, HV_SYS_REG_ID_AA64DFR0_EL1, &after);
    base::logDebug(base::LogTag::none, base::format("DFR0 sonra=0x%s", hex(after).c_str()));
  }
  if ((r = hv_vcpu_get_sys_reg(v.id, HV_SYS_REG_SCTLR_EL1, &v.resetSCTLR)) != HV_SUCCESS) {
    throw HVError::hv("get SCTLR", r);
  }
  if (hasGIC_) {
    hv_ipa_t base = 0;
    if (hv_gic_get_redistributor_base(v.id, &base) == HV_SUCCESS) v.redistBase = base;
  }
}

HVMachine::~HVMachine() {
  statsReporter_.reset();
  smp_->shutDown();  // every secondary loop ends
  for (int pass = 0; pass < 200; ++pass) {
    std::array<hv_vcpu_t, maxCPUs> ids{};
    int n;
    {
      std::lock_guard<std::mutex> lock(smp_->lock);
      if (!smp_->secondaryRunningLocked()) break;
      n = smp_->runningIdsLocked(ids);
    }
    if (n) hv_vcpus_exit(ids.data(), static_cast<uint32_t>(n));
    wakeAll();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  for (auto& s : startSems_) s->signal();
  // A creation that failed to start a thread has one semaphore pair more than threads.
  for (size_t k = 0; k < doneSems_.size() && k < vcpuThreads_.size(); ++k) {
    if (!vcpuThreads_[k].joinable()) continue;  // stopVCPUs joined it
    while (!doneSems_[k]->waitFor(0.05)) forceRunningOut();
  }
  // `done` is the thread's last use of the machine; what is left is its return.
  // The calling vCPU thread cannot join itself: the reaper joins it once it returns.
  for (auto& t : vcpuThreads_) {
    if (t.joinable()) base::joinOrReap(t);
  }
  hv_return_t vcpuResult = HV_SUCCESS, vmResult = HV_SUCCESS;
  std::optional<hv_vcpu_t> id0 = smp_->id(0);
  if (id0) vcpuResult = hv_vcpu_destroy(*id0);
  if (vmCreated_) vmResult = hv_vm_destroy();
  if (trace_ || vcpuResult != HV_SUCCESS || vmResult != HV_SUCCESS) {
    base::logDebug(base::LogTag::none,
                   base::format("HVMachine deinit: vcpu0 destroy=0x%s vm destroy=0x%s",
                                hex(static_cast<uint32_t>(vcpuResult)).c_str(),
                                hex(static_cast<uint32_t>(vmResult)).c_str()));
  }
  if (ram_) ::munmap(ram_, static_cast<size_t>(ramSize_));
  if (ramFD_ >= 0) ::close(ramFD_);
}

void HVMachine::attach(std::shared_ptr<MMIODevice> device) {
  std::lock_guard<std::mutex> lock(devLock_);
  deviceList_.push_back(std::move(device));
}

std::vector<std::shared_ptr<MMIODevice>> HVMachine::devices() const {
  std::lock_guard lock(devLock_);
  return deviceList_;
}

std::optional<uint8_t*> HVMachine::hostPointer(uint64_t gpa, int64_t length) {
  if (length < 0 || gpa < ramBase_) return std::nullopt;
  uint64_t off = gpa - ramBase_;
  uint64_t size = static_cast<uint64_t>(ramSize_);
  if (off > size || size - off < static_cast<uint64_t>(length)) return std::nullopt;
  return ram_ + off;
}

void HVMachine::load(std::span<const uint8_t> bytes, uint64_t gpa) {
  uint64_t size = static_cast<uint64_t>(ramSize_);
  if (gpa < ramBase_ || gpa - ramBase_ > size || size - (gpa - ramBase_) < bytes.size()) {
    throw HVError::guest("yükleme RAM dışında");
  }
  if (!bytes.empty()) std::memcpy(ram_ + (gpa - ramBase_), bytes.data(), bytes.size());
}

void HVMachine::loadWords(std::span<const uint32_t> words, uint64_t gpa) {
  std::vector<uint8_t> bytes;
  bytes.reserve(words.size() * 4);
  for (uint32_t w : words) {
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<uint8_t>(w >> (8 * i)));
  }
  load(bytes, gpa);
}

std::string HVMachine::gicInfo() const {
  size_t dist = 0, distAlign = 0, region = 0, perCPU = 0, perAlign = 0;
  if (hv_gic_get_distributor_size(&dist) != HV_SUCCESS) dist = 0;
  if (hv_gic_get_distributor_base_alignment(&distAlign) != HV_SUCCESS) distAlign = 0;
  if (hv_gic_get_redistributor_region_size(&region) != HV_SUCCESS) region = 0;
  if (hv_gic_get_redistributor_size(&perCPU) != HV_SUCCESS) perCPU = 0;
  if (hv_gic_get_redistributor_base_alignment(&perAlign) != HV_SUCCESS) perAlign = 0;
  std::string out = "dist size=0x" + hex(dist) + " align=0x" + hex(distAlign) + " redist region=0x" +
                    hex(region) + " per-cpu=0x" + hex(perCPU) + " align=0x" + hex(perAlign) +
                    " cpus=" + std::to_string(cpuCount_) + " vcpu bases=[";
  auto bases = redistributorBases();
  for (size_t i = 0; i < bases.size(); ++i) {
    if (i) out += ",";
    out += "0x" + hex(bases[i]);
  }
  return out + "]";
}

std::vector<uint64_t> HVMachine::redistributorBases() const {
  std::vector<uint64_t> out;
  for (const auto& v : vcpus_) out.push_back(v->redistBase);
  return out;
}

std::vector<PSCI::PowerState> HVMachine::powerStates() const { return smp_->powerStates(); }

int64_t HVMachine::pmuFixups() const { return sysregs_.pmuFixups(); }

HVMachine::WFICounts HVMachine::wfiCounts(int vcpu) const {
  if (vcpu < 0 || vcpu >= cpuCount_) return {};
  const VCPU& v = *vcpus_[static_cast<size_t>(vcpu)];
  return {v.cWFISleep.load(), v.cWFIWake.load(), v.cWFINudge.load(), v.cWFIPoll.load()};
}


}  // namespace davoz
