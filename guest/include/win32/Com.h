#pragma once
// Our declarations of the component-object basics the graphics interfaces are built on:
// interface identifiers and IUnknown. The identifiers are our own values, not the system's.
#include <stdint.h>
#include <string.h>

#include "guest/include/win32/Win32.h"

typedef struct _GUID {
  uint32_t Data1;
  uint16_t Data2, Data3;
  uint8_t Data4[8];
} GUID;
typedef GUID IID;
typedef const IID& REFIID;

inline bool operator==(const GUID& a, const GUID& b) { return memcmp(&a, &b, sizeof a) == 0; }

// One identifier per interface of ours, distinct in its first word.
constexpr IID komIid(uint32_t n) { return IID{0x4B4F4D00u + n, 0x4B45, 0x4C54, {0x4F, 0, 0, 0, 0, 0, 0, 1}}; }

struct IUnknown {
  virtual HRESULT QueryInterface(REFIID riid, void** object) = 0;
  virtual uint32_t AddRef() = 0;
  virtual uint32_t Release() = 0;

 protected:
  ~IUnknown() = default;
};
inline constexpr IID IID_IUnknown = komIid(0);
