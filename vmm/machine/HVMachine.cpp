// Creation, tear-down, queries and loading.
#include "vmm/machine/HVMachine.h"

// Locks: the SMP lock guards the SMP state; the device list's lock the device list; the pause
// gate, each WFI waiter, parkedJobLock, the emulator's lock, the interrupt lines' locks
// (InterruptLines.h) and the suspend latch's lock their own fields.
// They are not nested, except that an MSI posts wake tokens under the MSI lock, the route
// rebuild runs under the device list's lock and the suspend latch sets the pause gate under its
// own. Whoever forces vCPUs out copies their identifiers under the SMP lock and calls the
// platform after releasing it (VCPUSet). The device list's lock is never held while a device
// runs.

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
#include "base/Thread.h"
#include "platform/hypervisor/VcpuScheme.h"
#include "vmm/machine/SMPState.h"
#include "vmm/machine/VCPU.h"
#include "vmm/machine/VCPUExits.h"
#include "vmm/machine/VCPUSet.h"
#include "vmm/machine/VCPUThreads.h"

namespace davoz {


namespace {

// Before the first vCPU: parallel engines for more than one vCPU unless the settings ask for
// turns; logs which.
void chooseVCPUScheme(const MonitorSettings& settings, int cpuCount) {
  // A lone vCPU takes turns with nobody: the serial translation is correct for it and cheaper
  // (plain loads and stores for its atomics, no host barriers). With more, parallel unless the
  // settings ask for turns; the stand-in falls back to turns where its emulator cannot
  // translate for parallel engines.
  const bool turns = settings.vcpuTurns;
  const bool wanted = cpuCount > 1 && !turns;
  const hv_return_t r =
      hv_vm_set_vcpu_scheme(wanted ? HV_VCPU_SCHEME_PARALLEL : HV_VCPU_SCHEME_TURNS);
  if (r != HV_SUCCESS) throw HVError::hv("hv_vm_set_vcpu_scheme", r);
  if (cpuCount == 1) return;
  const bool parallel = hv_vm_get_vcpu_scheme() == HV_VCPU_SCHEME_PARALLEL;
  base::logInfo(base::LogTag::none, parallel ? "vCPU düzeni: paralel"
                                    : turns  ? "vCPU düzeni: sırayla (HV_VCPU_TURNS=1)"
                                             : "vCPU düzeni: sırayla (paralel çeviri yok)");
}

}  // namespace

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
      ram_(ramBase, ramMiB),
      cpuCount_(std::clamp(cpus, 1, maxCPUs)),
      vcpus_(std::make_unique<VCPUSet>(cpuCount_)),
      cpuThrottle_(std::make_unique<CPUThrottle>()),
      hasGIC_(gic),
      interrupts_(settings_.spiRetrigger, settings_.trace, [this] { vcpus_->wakeAll(); }),
      wfiTuning_(settings_.wfiSpinNanos, settings_.wfiPollNanos),
      exits_(std::make_unique<VCPUExits>(VCPUExits::Machine{
          settings_, hasGIC_, *this, *vcpus_, devices_, pauseGate_, *cpuThrottle_, interrupts_,
          wfiTuning_, exitStats_})),
      threads_(std::make_unique<VCPUThreads>(VCPUThreads::Machine{settings_, hasGIC_, *vcpus_, *exits_})) {}

std::shared_ptr<HVMachine> HVMachine::create(uint64_t ramBase, int ramMiB, bool gic, int cpus,
                                             MonitorSettings settings) {
  std::shared_ptr<HVMachine> machine(new HVMachine(ramBase, ramMiB, gic, cpus, std::move(settings)));
  machine->interrupts_.setOwner(machine);
  // A failure below releases the partly built machine; its destructor ends the threads that
  // were started and gives back what was taken.
  machine->init();
  return machine;
}

void HVMachine::init() {
  // Guest RAM is a shared mapping of a memfd so that a second view of guest pages can be made.
  hv_return_t r = hv_vm_create(nullptr);
  if (r != HV_SUCCESS) throw HVError::hv("hv_vm_create", r);
  vmCreated_ = true;
  chooseVCPUScheme(settings_, cpuCount_);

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

  r = hv_vm_map(ram_.data(), ram_.base(), static_cast<size_t>(ram_.size()),
                HV_MEMORY_READ | HV_MEMORY_WRITE | HV_MEMORY_EXEC);
  if (r != HV_SUCCESS) throw HVError::hv("hv_vm_map", r);

  VCPU& boot = (*vcpus_)[0];
  createVCPU(boot, settings_, hasGIC_);
  vcpus_->smp().setId(0, boot.id);

  for (int i = 1; i < cpuCount_; ++i) threads_->spawn(i, weak_from_this());
}

HVMachine::~HVMachine() {
  statsReporter_.reset();
  SMPState& smp = vcpus_->smp();
  smp.shutDown();  // every secondary loop ends
  for (int pass = 0; pass < 200; ++pass) {
    std::array<hv_vcpu_t, maxCPUs> ids{};
    int n;
    {
      std::lock_guard<std::mutex> lock(smp.lock);
      if (!smp.secondaryRunningLocked()) break;
      n = smp.runningIdsLocked(ids);
    }
    if (n) hv_vcpus_exit(ids.data(), static_cast<uint32_t>(n));
    vcpus_->wakeAll();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  threads_->join();
  hv_return_t vcpuResult = HV_SUCCESS, vmResult = HV_SUCCESS;
  std::optional<hv_vcpu_t> id0 = smp.id(0);
  if (id0) vcpuResult = hv_vcpu_destroy(*id0);
  if (vmCreated_) vmResult = hv_vm_destroy();
  if (settings_.trace || vcpuResult != HV_SUCCESS || vmResult != HV_SUCCESS) {
    base::logDebug(base::LogTag::none,
                   base::format("HVMachine deinit: vcpu0 destroy=0x%s vm destroy=0x%s",
                                hex(static_cast<uint32_t>(vcpuResult)).c_str(),
                                hex(static_cast<uint32_t>(vmResult)).c_str()));
  }
}

void HVMachine::attach(std::shared_ptr<MMIODevice> device) { devices_.attach(std::move(device)); }

std::vector<std::shared_ptr<MMIODevice>> HVMachine::devices() const { return devices_.copy(); }

std::optional<uint8_t*> HVMachine::hostPointer(uint64_t gpa, int64_t length) { return ram_.pointer(gpa, length); }

void HVMachine::load(std::span<const uint8_t> bytes, uint64_t gpa) { ram_.load(bytes, gpa); }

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
  for (int i = 0; i < vcpus_->count(); ++i) out.push_back((*vcpus_)[i].redistBase);
  return out;
}

std::vector<PSCI::PowerState> HVMachine::powerStates() const { return vcpus_->smp().powerStates(); }

int64_t HVMachine::pmuFixups() const { return exits_->pmuFixups(); }

WFICounts HVMachine::wfiCounts(int vcpu) const {
  if (vcpu < 0 || vcpu >= cpuCount_) return {};
  const VCPU& v = (*vcpus_)[vcpu];
  return {v.cWFISleep.load(), v.cWFIWake.load(), v.cWFINudge.load(), v.cWFIPoll.load()};
}

HVMachine::SuspendAccess HVMachine::suspendAccess() { return {*vcpus_, suspendLatch_, ram_}; }


}  // namespace davoz
