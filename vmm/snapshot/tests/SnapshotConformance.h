#pragma once
// Checks every Snapshotable device should pass. A device's test instantiates it with a traits
// type:
//   struct PL031Traits {
//     using Device = PL031;
//     static std::shared_ptr<PL031> make();   // a fresh device of the test configuration
//     static void exercise(PL031& device);    // drives it into a state other than the fresh one
//   };
//   INSTANTIATE_TYPED_TEST_SUITE_P(PL031, SnapshotConformance, PL031Traits);  // in davoz
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "vmm/snapshot/Snapshotable.h"

namespace davoz {

template <class Traits>
class SnapshotConformance : public ::testing::Test {
 protected:
  static constexpr const char* kTag = "dev:0@1000:test";

  static std::vector<uint8_t> save(Snapshotable& device) {
    StateWriter w;
    device.snapshotSave(w);
    return w.data;
  }

  std::vector<uint8_t> exercisedPayload() {
    auto device = Traits::make();
    Traits::exercise(*device);
    return save(*device);
  }
};

TYPED_TEST_SUITE_P(SnapshotConformance);

// save -> restore into a fresh device -> save again gives the same bytes.
TYPED_TEST_P(SnapshotConformance, RestoredDeviceSavesTheSameState) {
  auto payload = this->exercisedPayload();
  auto fresh = TypeParam::make();
  restoreSnapshotSection(*fresh, this->kTag, fresh->snapshotVersion(), payload);
  EXPECT_EQ(this->save(*fresh), payload);
}

TYPED_TEST_P(SnapshotConformance, CutPayloadsFailAsTruncatedUnderTheTag) {
  auto payload = this->exercisedPayload();
  size_t step = std::max<size_t>(1, payload.size() / 64);
  for (size_t cut = 0; cut < payload.size(); cut += step) {
    SCOPED_TRACE(cut);
    auto fresh = TypeParam::make();
    std::vector<uint8_t> part(payload.begin(), payload.begin() + static_cast<ptrdiff_t>(cut));
    try {
      restoreSnapshotSection(*fresh, this->kTag, fresh->snapshotVersion(), part);
      ADD_FAILURE() << "a cut payload was accepted";
    } catch (const SuspendError& e) {
      EXPECT_EQ(e.errorCase(), SuspendError::Case::truncated) << e.description();
      EXPECT_EQ(e.detail().rfind(std::string(this->kTag) + ": ", 0), 0u) << e.description();
    }
  }
}

TYPED_TEST_P(SnapshotConformance, ExtraBytesAndOtherVersionsAreRefused) {
  auto payload = this->exercisedPayload();
  payload.push_back(0);
  auto fresh = TypeParam::make();
  uint32_t version = fresh->snapshotVersion();
  try {
    restoreSnapshotSection(*fresh, this->kTag, version, payload);
    ADD_FAILURE() << "a trailing byte was accepted";
  } catch (const SuspendError& e) {
    EXPECT_EQ(e, SuspendError::corrupt(std::string(this->kTag) + ": 1 fazla bayt"));
  }
  payload.pop_back();
  try {
    restoreSnapshotSection(*TypeParam::make(), this->kTag, version + 1, payload);
    ADD_FAILURE() << "another version was accepted";
  } catch (const SuspendError& e) {
    EXPECT_EQ(e.errorCase(), SuspendError::Case::unsupportedVersion);
  }
}

// A refused restore leaves the device as it was: a driven device refusing cuts of a fresh
// device's payload (and that payload with a byte too many) still saves its own state.
TYPED_TEST_P(SnapshotConformance, RefusedRestoresLeaveTheStateAsItWas) {
  auto fresh = TypeParam::make();
  auto payload = this->save(*fresh);
  auto device = TypeParam::make();
  TypeParam::exercise(*device);
  const auto before = this->save(*device);
  size_t step = std::max<size_t>(1, payload.size() / 16);
  std::vector<size_t> cuts;
  for (size_t cut = 0; cut < payload.size(); cut += step) cuts.push_back(cut);
  cuts.push_back(payload.size() + 1);
  payload.push_back(0);
  for (size_t cut : cuts) {
    SCOPED_TRACE(cut);
    std::vector<uint8_t> part(payload.begin(), payload.begin() + static_cast<ptrdiff_t>(cut));
    EXPECT_THROW(restoreSnapshotSection(*device, this->kTag, device->snapshotVersion(), part),
                 SuspendError);
    EXPECT_EQ(this->save(*device), before);
  }
}

REGISTER_TYPED_TEST_SUITE_P(SnapshotConformance, RestoredDeviceSavesTheSameState,
                            CutPayloadsFailAsTruncatedUnderTheTag,
                            ExtraBytesAndOtherVersionsAreRefused,
                            RefusedRestoresLeaveTheStateAsItWas);

}  // namespace davoz
