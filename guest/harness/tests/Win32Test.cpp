// The fake process's kernel32, descriptors and GDI refuse what Windows refuses.
#include <gtest/gtest.h>

#include <cerrno>

#include "guest/harness/Win32.h"

namespace {

using guestharness::Win32;

// Only the address matters: lookups are compared with it, and the function is not called.
int answer42() { return 42; }

TEST(HarnessWin32, HandlesCloseOnceAndTheLastOneRunsTheObjectsClose) {
  Win32 w;
  int closed = 0;
  auto object = std::make_shared<Win32::Object>();
  object->onClose = [&] { ++closed; };
  // Both handles name one object. The count below is of handles, so it is 2 and not 1.
  HANDLE a = w.addHandle(object);
  HANDLE b = w.addHandle(object);
  EXPECT_EQ(w.openHandles(), 2);
  EXPECT_TRUE(CloseHandle(a));
  EXPECT_EQ(closed, 0) << "another handle still names it";
  EXPECT_FALSE(CloseHandle(a)) << "a closed handle";
  EXPECT_EQ(GetLastError(), 6u);
  EXPECT_TRUE(CloseHandle(b));
  EXPECT_EQ(closed, 1);
  EXPECT_EQ(w.openHandles(), 0);
}

TEST(HarnessWin32, DescriptorsOwnTheirHandles) {
  Win32 w;
  HANDLE e = w.createEvent(false);
  const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(e), 0);
  // Descriptors 0 to 2 belong to the standard streams.
  ASSERT_GE(fd, 3);
  EXPECT_EQ(_get_osfhandle(fd), reinterpret_cast<intptr_t>(e));
  // Cleared first so that EBADF can only come from the lookup below.
  errno = 0;
  EXPECT_EQ(_get_osfhandle(fd + 1), reinterpret_cast<intptr_t>(INVALID_HANDLE_VALUE));
  EXPECT_EQ(errno, EBADF);
  // The refused wrap leaves `e` with `fd`, so the close below still brings the handle count to
  // zero.
  EXPECT_EQ(_open_osfhandle(reinterpret_cast<intptr_t>(e), 1), -1) << "no flags are modelled";
  EXPECT_EQ(_close(fd), 0);
  EXPECT_EQ(w.openHandles(), 0) << "closing the descriptor closed the handle";
  EXPECT_EQ(_close(fd), -1);
  EXPECT_EQ(_open_osfhandle(reinterpret_cast<intptr_t>(e), 0), -1) << "a closed handle cannot be wrapped";
}

TEST(HarnessWin32, WaitsEndWhenTheEventIsSetOrAsInjected) {
  Win32 w;
  HANDLE e = w.createEvent(false);
  EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_TIMEOUT);
  // The injected result serves one wait. It has to be in place before the infinite wait, which
  // would otherwise block on an event nobody has set; the later wait succeeds again.
  w.nextWaitResult = WAIT_FAILED;
  EXPECT_EQ(WaitForSingleObject(e, INFINITE), WAIT_FAILED);
  w.setEvent(e);
  EXPECT_EQ(WaitForSingleObject(e, INFINITE), WAIT_OBJECT_0);
  // No such handle was given out, so even an infinite wait must fail at once.
  EXPECT_EQ(WaitForSingleObject(reinterpret_cast<HANDLE>(uintptr_t{0x99}), INFINITE), WAIT_FAILED);
  EXPECT_TRUE(CloseHandle(e));
}

TEST(HarnessWin32, ModulesLoadOnlyByFullPathFromTheSystemDirectory) {
  Win32 w;
  w.addModule("DXGI.DLL", {{"Answer", reinterpret_cast<FARPROC>(&answer42)}});
  struct Case {
    const char16_t* path;
    DWORD flags;
    bool loads;
  };
  // The first row loads and the second shows that letter case is ignored. The others each break
  // one condition: the search flag, the full path, the directory, and a module that was added.
  const Case cases[] = {
      {u"C:\\Windows\\System32\\DXGI.DLL", LOAD_LIBRARY_SEARCH_SYSTEM32, true},
      {u"C:\\Windows\\System32\\dxgi.dll", LOAD_LIBRARY_SEARCH_SYSTEM32, true},
      {u"C:\\Windows\\System32\\DXGI.DLL", 0, false},
      {u"DXGI.DLL", LOAD_LIBRARY_SEARCH_SYSTEM32, false},
      {u"C:\\Elsewhere\\DXGI.DLL", LOAD_LIBRARY_SEARCH_SYSTEM32, false},
      {u"C:\\Windows\\System32\\d3d11.dll", LOAD_LIBRARY_SEARCH_SYSTEM32, false},
  };
  for (const Case& k : cases) {
    HMODULE m = LoadLibraryExW(reinterpret_cast<const WCHAR*>(k.path), nullptr, k.flags);
    EXPECT_EQ(m != nullptr, k.loads);
    if (m) {
      EXPECT_EQ(w.lookup(m, "Answer"), reinterpret_cast<FARPROC>(&answer42));
      EXPECT_EQ(w.lookup(m, "Other"), nullptr);
      EXPECT_TRUE(w.freeLibrary(m));
    }
  }
  EXPECT_EQ(w.loadedModules(), 0);
  HMODULE m = LoadLibraryExW(reinterpret_cast<const WCHAR*>(u"C:\\Windows\\System32\\DXGI.DLL"), nullptr,
                             LOAD_LIBRARY_SEARCH_SYSTEM32);
  ASSERT_TRUE(m);
  EXPECT_TRUE(w.freeLibrary(m));
  EXPECT_FALSE(w.freeLibrary(m)) << "freed more often than loaded";
  EXPECT_EQ(w.lookup(m, "Answer"), nullptr) << "an unloaded module resolves nothing";

  WCHAR small[4];
  // The returned size includes the terminator, so a caller can allocate that many characters and
  // call again.
  EXPECT_EQ(GetSystemDirectoryW(small, 4), w.systemDirectory.size() + 1) << "too small a buffer gets the size";
}

TEST(HarnessWin32, BitmapsSelectedIntoAContextCannotBeDeleted) {
  Win32 w;
  HWND window = w.addWindow(4, 2);
  HDC screen = GetDC(window);
  ASSERT_TRUE(screen);
  HDC memory = CreateCompatibleDC(screen);
  BITMAPINFO info{};
  // The negative height asks for top-down rows: 4 by 2 pixels at 32 bits each.
  info.bmiHeader = {sizeof(BITMAPINFOHEADER), 4, -2, 1, 32, BI_RGB, 0, 0, 0, 0, 0};
  void* bits = nullptr;
  HBITMAP bitmap = CreateDIBSection(memory, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
  ASSERT_TRUE(bitmap && bits);
  SelectObject(memory, bitmap);
  // Index 5 is row 1, column 1 (1 * 4 + 1). If the rows were taken bottom-up, the pixel would land
  // at index 1.
  static_cast<uint32_t*>(bits)[5] = 0xABCDEF;
  EXPECT_FALSE(StretchBlt(screen, 0, 0, 4, 2, memory, 0, 0, 4, 2, 0)) << "only SRCCOPY";
  EXPECT_TRUE(StretchBlt(screen, 0, 0, 4, 2, memory, 0, 0, 4, 2, SRCCOPY));
  EXPECT_EQ(w.windowPixels(window)[5], 0xABCDEFu) << "top-down rows";
  // The bitmap is still selected into `memory`; once that context is deleted, the same call
  // succeeds.
  EXPECT_FALSE(DeleteObject(bitmap));
  EXPECT_FALSE(ReleaseDC(window, memory)) << "a memory context is deleted, not released";
  EXPECT_TRUE(DeleteDC(memory));
  EXPECT_TRUE(DeleteObject(bitmap));
  EXPECT_EQ(ReleaseDC(window, screen), 1);
  EXPECT_EQ(w.liveDCs(), 0);
  EXPECT_EQ(w.liveBitmaps(), 0);
  // Only the bit depth changes from the header accepted above, so the null result is due to it.
  info.bmiHeader.biBitCount = 24;
  EXPECT_EQ(CreateDIBSection(nullptr, &info, DIB_RGB_COLORS, &bits, nullptr, 0), nullptr);
}

}  // namespace
