// vCPUs executing at the same time (VcpuScheme.h): guest atomics, broadcast TLB invalidation
// and code written by one vCPU while another runs, on both schemes.
#include <gtest/gtest.h>

#include <sys/mman.h>

#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/hypervisor/Hypervisor.h"
#include "platform/hypervisor/ParallelTranslation.h"
#include "platform/hypervisor/VcpuScheme.h"
#include "platform/hypervisor/tests/GuestDir.h"
#include "platform/hypervisor/tests/GuestVm.h"

namespace {

using hvguest::kGuests;
using hvguest::kRam;


constexpr uint32_t kECHvc = 0x16;

// A VM with 16 MiB of RAM holding one guest program, on the scheme asked for, whose vCPUs
// are created and run on threads of their own.
class SchemeVm {
 public:
  SchemeVm(const std::string& program, hv_vcpu_scheme_t scheme) {
    ram_ = static_cast<uint8_t*>(
        mmap(nullptr, hvguest::kRamSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    if (ram_ == MAP_FAILED) throw std::runtime_error("mmap");
    const auto code = hvguest::loadProgram(kGuests, program);
    std::memcpy(ram_, code.data(), code.size());
    hvguest::check(hv_vm_create(nullptr), "hv_vm_create");
    hvguest::check(hv_vm_set_vcpu_scheme(scheme), "hv_vm_set_vcpu_scheme");
    hvguest::check(hv_vm_map(ram_, kRam, hvguest::kRamSize,
                             HV_MEMORY_READ | HV_MEMORY_WRITE | HV_MEMORY_EXEC),
                   "hv_vm_map");
  }
  ~SchemeVm() {
    hv_vm_destroy();
    munmap(ram_, hvguest::kRamSize);
  }
  SchemeVm(const SchemeVm&) = delete;
  SchemeVm& operator=(const SchemeVm&) = delete;

  uint8_t* ram() { return ram_; }
  template <typename T>
  T at(uint64_t offset) const {
    T v;
    std::memcpy(&v, ram_ + offset, sizeof v);
    return v;
  }

  // How one vCPU's run ended: its first HVC's immediate (0 when it ended otherwise), x3, x4.
  struct End {
    uint64_t hvc = 0, x3 = 0, x4 = 0;
  };
  // Runs `count` vCPUs at once, vCPU i with x0 = i and the registers `setup` gives it, each
  // to its first HVC.
  std::vector<End> run(int count, const std::function<void(hv_vcpu_t)>& setup) {
    std::vector<End> ends(count);
    std::vector<std::thread> threads;
    for (int i = 0; i < count; ++i) {
      threads.emplace_back([&, i] {
        hv_vcpu_t id;
        hv_vcpu_exit_t* exit;
        if (hv_vcpu_create(&id, &exit, nullptr) != HV_SUCCESS) return;
        hv_vcpu_set_reg(id, HV_REG_PC, kRam);
        hv_vcpu_set_reg(id, HV_REG_X0, static_cast<uint64_t>(i));
        setup(id);
        // Other exits (a forced one) only resume the guest.
        while (hv_vcpu_run(id) == HV_SUCCESS) {
          if (exit->reason != HV_EXIT_REASON_EXCEPTION) continue;
          if ((exit->exception.syndrome >> 26) == kECHvc) {
            ends[i].hvc = exit->exception.syndrome & 0xFFFF;
            hv_vcpu_get_reg(id, HV_REG_X3, &ends[i].x3);
            hv_vcpu_get_reg(id, HV_REG_X4, &ends[i].x4);
          }
          break;
        }
        hv_vcpu_destroy(id);
      });
    }
    for (auto& t : threads) t.join();
    return ends;
  }

 private:
  uint8_t* ram_ = nullptr;
};

class SchemeTest : public testing::TestWithParam<hv_vcpu_scheme_t> {};

std::string schemeName(const testing::TestParamInfo<hv_vcpu_scheme_t>& info) {
  return info.param == HV_VCPU_SCHEME_PARALLEL ? "parallel" : "turns";
}

TEST_P(SchemeTest, ExclusiveIncrementsOfFourVcpusAllLand) {
  constexpr int kVcpus = 4;
  constexpr uint64_t kRounds = 250'000;  // a million rounds in all, each three increments
  constexpr uint64_t kShared = 0x100000;
  SchemeVm vm("atomics", GetParam());
  ASSERT_EQ(hv_vm_get_vcpu_scheme(), GetParam());
  const uint64_t blocksBefore = hypervisor::parallelBlocks();
  const auto ends = vm.run(kVcpus, [&](hv_vcpu_t id) {
    hv_vcpu_set_reg(id, HV_REG_X1, kRam + kShared);
    hv_vcpu_set_reg(id, HV_REG_X2, kRounds);
  });
  for (int i = 0; i < kVcpus; ++i) EXPECT_EQ(ends[i].hvc, 1u) << "vCPU " << i;
  EXPECT_EQ(vm.at<uint64_t>(kShared), kVcpus * kRounds) << "LDAXR/STLXR doubleword";
  EXPECT_EQ(vm.at<uint32_t>(kShared + 8), kVcpus * kRounds) << "LDXR/STXR word";
  EXPECT_EQ(vm.at<uint64_t>(kShared + 16), kVcpus * kRounds) << "LDAXP/STLXP, first half";
  EXPECT_EQ(vm.at<uint64_t>(kShared + 24), kVcpus * kRounds) << "LDAXP/STLXP, second half";
  // The parallel engines' blocks were translated for a parallel context, the others' not.
  EXPECT_EQ(hypervisor::parallelBlocks() > blocksBefore, GetParam() == HV_VCPU_SCHEME_PARALLEL);
  EXPECT_EQ(hypervisor::parallelMismatches(), 0u);
}

TEST_P(SchemeTest, AMappingChangedWhileAnotherVcpuReadsThroughItIsSeenAtOnce) {
  // Each change waits for the reader: a slice in turns.
  const uint64_t kChanges = GetParam() == HV_VCPU_SCHEME_PARALLEL ? 20000 : 500;
  SchemeVm vm("remap_live", GetParam());
  const uint64_t first = 0xAAAA, second = 0xBBBB;
  std::memcpy(vm.ram() + 0x400000, &first, 8);
  std::memcpy(vm.ram() + 0x600000, &second, 8);
  const auto ends = vm.run(2, [&](hv_vcpu_t id) { hv_vcpu_set_reg(id, HV_REG_X2, kChanges); });
  EXPECT_EQ(ends[0].hvc, 1u) << "read " << std::hex << ends[0].x3 << " at change "
                             << std::dec << ends[0].x4 << ": the old mapping";
  EXPECT_EQ(ends[1].hvc, 3u);
  EXPECT_EQ(vm.at<uint64_t>(0x100010), kChanges) << "every change acknowledged";
}

TEST_P(SchemeTest, CodeRewrittenWhileAnotherVcpuCallsItRunsAsNewCode) {
  const uint64_t kRewrites = GetParam() == HV_VCPU_SCHEME_PARALLEL ? 20000 : 500;
  SchemeVm vm("code_live", GetParam());
  const uint32_t initial[] = {0xd2800000, 0xd65f03c0};  // mov x0, #0; ret
  std::memcpy(vm.ram() + 0x300000, initial, sizeof initial);
  const auto ends =
      vm.run(2, [&](hv_vcpu_t id) { hv_vcpu_set_reg(id, HV_REG_X2, kRewrites); });
  EXPECT_EQ(ends[0].hvc, 1u) << "returned " << ends[0].x3 << " after rewrite " << ends[0].x4;
  EXPECT_EQ(ends[1].hvc, 3u);
  EXPECT_EQ(vm.at<uint64_t>(0x100008), kRewrites);
}

INSTANTIATE_TEST_SUITE_P(Schemes, SchemeTest,
                         testing::Values(HV_VCPU_SCHEME_PARALLEL, HV_VCPU_SCHEME_TURNS),
                         schemeName);

TEST(VcpuSchemeTest, IsChosenBeforeTheFirstVcpuAndParallelIsAvailableWithThisLibrary) {
  EXPECT_EQ(hv_vm_set_vcpu_scheme(HV_VCPU_SCHEME_PARALLEL), HV_DENIED) << "no VM";
  EXPECT_TRUE(hypervisor::parallelTranslationAvailable());
  SchemeVm vm("atomics", HV_VCPU_SCHEME_TURNS);
  EXPECT_EQ(hv_vm_set_vcpu_scheme(7), HV_BAD_ARGUMENT);
  ASSERT_EQ(hv_vm_set_vcpu_scheme(HV_VCPU_SCHEME_PARALLEL), HV_SUCCESS);
  EXPECT_EQ(hv_vm_get_vcpu_scheme(), HV_VCPU_SCHEME_PARALLEL);
  hv_vcpu_t id;
  hv_vcpu_exit_t* exit;
  ASSERT_EQ(hv_vcpu_create(&id, &exit, nullptr), HV_SUCCESS);
  EXPECT_EQ(hv_vm_set_vcpu_scheme(HV_VCPU_SCHEME_TURNS), HV_BUSY);
  EXPECT_EQ(hv_vm_get_vcpu_scheme(), HV_VCPU_SCHEME_PARALLEL);
  hv_vcpu_destroy(id);
}

}  // namespace
