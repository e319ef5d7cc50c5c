#pragma once
// kernel32, the C runtime's descriptors and GDI of a fake user process, as strict as Windows
// where our components can tell: handles name objects of a handle table (closing an unknown or
// closed handle fails), descriptors wrap handles and own them, modules load only from the
// system directory by full path and are counted until freed, device contexts and bitmaps are
// counted until deleted. A test registers the modules (their exports) and windows the process
// sees, and injects failures; at the end every count must be back at zero.
//
// One Win32 is current at a time (the calls are plain C functions). Threading: every member is
// safe from any thread; a wait blocks only the calling thread.
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "guest/include/win32/Win32.h"

namespace guestharness {

class Win32 {
 public:
  Win32();
  ~Win32();
  Win32(const Win32&) = delete;
  Win32& operator=(const Win32&) = delete;
  static Win32* current();

  // Handles. An object's `onClose` runs when its last handle closes.
  struct Object {
    virtual ~Object() = default;
    std::function<void()> onClose;
  };
  HANDLE addHandle(std::shared_ptr<Object> object);
  bool closeHandle(HANDLE handle);
  std::shared_ptr<Object> object(HANDLE handle) const;
  int openHandles() const;

  // Events: manual-reset, waited on with WaitForSingleObject. Tests make them and watch the
  // waits start.
  HANDLE createEvent(bool signalled);
  void setEvent(HANDLE event);
  // The next wait returns this at once instead of waiting (failure injection).
  std::optional<DWORD> nextWaitResult;
  DWORD wait(HANDLE handle, DWORD milliseconds);
  int waitsStarted() const;
  // Blocks (bounded) until `count` waits have started.
  bool waitUntilWaiting(int count);

  // C-runtime descriptors (from 3, as the standard streams take 0 to 2).
  int openDescriptor(HANDLE handle);
  intptr_t descriptorHandle(int fd) const;
  int closeDescriptor(int fd);
  int openDescriptors() const;  // read by tests
  bool failOpenDescriptor = false;

  // The system directory and its modules.
  std::u16string systemDirectory = u"C:\\Windows\\System32";
  void addModule(const std::string& file, std::map<std::string, FARPROC> exports);
  std::set<std::string> unloadable;  // files that refuse to load (their last error is 126)
  HMODULE loadLibraryExW(const WCHAR* path, DWORD flags);
  FARPROC lookup(HMODULE module, const char* name) const;
  bool freeLibrary(HMODULE module);
  bool ownsModule(HMODULE module) const;
  int loadedModules() const;
  std::vector<std::string> loadsAttempted() const;  // file names, as asked
  DWORD lastError = 0;

  // Windows (added by tests, which read their pictures back) and GDI.
  HWND addWindow(int width, int height);
  // The window's picture, 32-bit pixels, as blits left it.
  std::vector<uint32_t> windowPixels(HWND window) const;
  HDC getDC(HWND window);
  int releaseDC(HDC dc);
  HDC createCompatibleDC(HDC dc);
  bool deleteDC(HDC dc);
  HBITMAP createDIBSection(HDC dc, const BITMAPINFO* info, void** bits);
  HGDIOBJ selectObject(HDC dc, HGDIOBJ object);
  bool deleteObject(HGDIOBJ object);
  bool stretchBlt(HDC dest, int x, int y, int w, int h, HDC src, int sx, int sy, int sw, int sh, DWORD rop);
  bool failBlt = false;
  // Read by tests.
  int liveDCs() const;
  int liveBitmaps() const;
  int blits() const;

 private:
  struct Event : Object {
    bool signalled = false;
  };
  struct Module {
    std::string file;
    std::map<std::string, FARPROC> exports;
    int loads = 0;
  };
  struct Bitmap {
    int width = 0, height = 0;
    std::vector<uint32_t> pixels;
    bool selected = false;
  };
  struct DC {
    HWND window = nullptr;  // a window's device context
    HBITMAP bitmap = nullptr;
    bool memory = false;
  };
  struct Window {
    int width, height;
    std::vector<uint32_t> pixels;
  };

  mutable std::mutex lock_;
  std::condition_variable changed_;
  uintptr_t next_ = 0x1000;
  std::map<HANDLE, std::shared_ptr<Object>> handles_;
  std::map<int, HANDLE> fds_;
  int nextFd_ = 3;
  std::map<std::string, Module> modules_;  // upper-cased file name
  std::map<HMODULE, std::string> moduleHandles_;
  std::vector<std::string> loadsAttempted_;
  int waits_ = 0;
  std::map<HWND, Window> windows_;
  std::map<HDC, DC> dcs_;
  std::map<HBITMAP, Bitmap> bitmaps_;
  int blits_ = 0;
};

}  // namespace guestharness
