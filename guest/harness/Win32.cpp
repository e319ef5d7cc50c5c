/*
 * Models in memory the handles, events, C runtime descriptors, modules and GDI objects that a
 * user-mode Windows program works with. The extern "C" functions at the end carry the Windows and
 * C runtime names and forward to the current Win32 instance, so one has to exist before the
 * calling code runs. Object handles, windows, device contexts and bitmaps take their values from
 * one shared counter, and one lock guards the tables that map those values to state. Waiting and
 * signalling meet on a condition variable under that same lock. Modules are registered first, then
 * loaded, looked up and freed by count.
 */
#include "guest/harness/Win32.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>

namespace guestharness {

namespace {

// A plain pointer read without a lock, so the instance has to be in place before other threads
// call in.
Win32* g_currentWin32 = nullptr;

std::string upper(std::string s) {
  // toupper is undefined for negative values other than EOF, so a char above 0x7F has to pass
  // through unsigned char first.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

std::string narrow(const std::u16string& s) {
  std::string out;
  // Each UTF-16 unit outside ASCII becomes one '?', so a surrogate pair gives two.
  for (char16_t c : s) out += c < 0x80 ? static_cast<char>(c) : '?';
  return out;
}

}  // namespace

// The newest instance becomes the current one.
Win32::Win32() { g_currentWin32 = this; }

Win32::~Win32() {
  // Destroying an older instance leaves a newer one current. Destroying the current one leaves
  // none, as the earlier instance is not restored.
  if (g_currentWin32 == this) g_currentWin32 = nullptr;
}

Win32* Win32::current() { return g_currentWin32; }

HANDLE Win32::addHandle(std::shared_ptr<Object> object) {
  std::lock_guard guard(lock_);
  auto h = reinterpret_cast<HANDLE>(next_);
  next_ += 4;
  handles_[h] = std::move(object);
  return h;
}

// Removes one handle; the object's onClose runs only when no other handle names the same object.
bool Win32::closeHandle(HANDLE handle) {
  std::shared_ptr<Object> object;
  {
    std::lock_guard guard(lock_);
    auto it = handles_.find(handle);
    if (it == handles_.end()) {
      lastError = 6;  // ERROR_INVALID_HANDLE
      return false;
    }
    // Moved out before the erase, so the object outlives its table entry and can be compared with
    // the remaining ones.
    object = std::move(it->second);
    handles_.erase(it);
    for (auto& [h, o] : handles_)
      if (o == object) return true;  // another handle still names it
  }
  // Called with the lock released, so the callback can use this class again.
  if (object->onClose) object->onClose();
  return true;
}

std::shared_ptr<Win32::Object> Win32::object(HANDLE handle) const {
  std::lock_guard guard(lock_);
  auto it = handles_.find(handle);
  return it == handles_.end() ? nullptr : it->second;
}

int Win32::openHandles() const {
  std::lock_guard guard(lock_);
  return static_cast<int>(handles_.size());
}

HANDLE Win32::createEvent(bool signalled) {
  auto e = std::make_shared<Event>();
  e->signalled = signalled;
  return addHandle(e);
}

void Win32::setEvent(HANDLE event) {
  std::lock_guard guard(lock_);
  auto it = handles_.find(event);
  if (it == handles_.end()) return;
  // Nothing here clears the flag again, so the event stays signalled and later waits on it return
  // at once.
  if (auto* e = dynamic_cast<Event*>(it->second.get())) e->signalled = true;
  changed_.notify_all();
}

DWORD Win32::wait(HANDLE handle, DWORD milliseconds) {
  std::unique_lock guard(lock_);
  // Counted before any outcome is decided, so failed and forced waits count too. The notify wakes
  // waitUntilWaiting.
  ++waits_;
  changed_.notify_all();
  // A forced result is used once and comes before the handle lookup, so it is returned even for an
  // unknown handle.
  if (nextWaitResult) {
    DWORD r = *nextWaitResult;
    nextWaitResult.reset();
    return r;
  }
  auto it = handles_.find(handle);
  // The shared pointer keeps the event alive if its handle is closed while this thread is blocked.
  auto event = it == handles_.end() ? nullptr : std::dynamic_pointer_cast<Event>(it->second);
  if (!event) {
    lastError = 6;  // ERROR_INVALID_HANDLE
    return WAIT_FAILED;
  }
  auto ready = [&] { return event->signalled; };
  // A timeout of 0 tests the flag once and gives WAIT_TIMEOUT if it is clear.
  if (milliseconds == INFINITE)
    changed_.wait(guard, ready);
  else if (!changed_.wait_for(guard, std::chrono::milliseconds(milliseconds), ready))
    return WAIT_TIMEOUT;
  return WAIT_OBJECT_0;
}

// The count is a running total of waits started, not of threads now blocked. Since wait holds the
// lock from counting until it blocks or returns, a setEvent made after this returns true cannot
// slip in between. Gives false after 30 seconds.
bool Win32::waitUntilWaiting(int count) {
  std::unique_lock guard(lock_);
  return changed_.wait_for(guard, std::chrono::seconds(30), [&] { return waits_ >= count; });
}

int Win32::waitsStarted() const {
  std::lock_guard guard(lock_);
  return waits_;
}

int Win32::openDescriptor(HANDLE handle) {
  std::lock_guard guard(lock_);
  // On failure the caller still owns the handle; on success closing the descriptor closes it.
  if (failOpenDescriptor || !handles_.count(handle)) {
    errno = EMFILE;
    return -1;
  }
  int fd = nextFd_++;
  fds_[fd] = handle;
  return fd;
}

intptr_t Win32::descriptorHandle(int fd) const {
  std::lock_guard guard(lock_);
  auto it = fds_.find(fd);
  if (it == fds_.end()) {
    errno = EBADF;
    return reinterpret_cast<intptr_t>(INVALID_HANDLE_VALUE);
  }
  return reinterpret_cast<intptr_t>(it->second);
}

int Win32::closeDescriptor(int fd) {
  HANDLE h;
  {
    std::lock_guard guard(lock_);
    auto it = fds_.find(fd);
    if (it == fds_.end()) {
      errno = EBADF;
      return -1;
    }
    h = it->second;
    fds_.erase(it);
  }
  // The descriptor owns its handle.
  return closeHandle(h) ? 0 : -1;
}

int Win32::openDescriptors() const {
  std::lock_guard guard(lock_);
  return static_cast<int>(fds_.size());
}

void Win32::addModule(const std::string& file, std::map<std::string, FARPROC> exports) {
  std::lock_guard guard(lock_);
  // The upper-case key makes loading ignore case, while unloadable is matched against the spelling
  // given here. Adding the same name again replaces the exports and resets the load count.
  modules_[upper(file)] = Module{file, std::move(exports), 0};
}

HMODULE Win32::loadLibraryExW(const WCHAR* path, DWORD flags) {
  if (!path) return nullptr;
  std::u16string full(reinterpret_cast<const char16_t*>(path));
  std::lock_guard guard(lock_);
  const std::u16string dir = systemDirectory + u"\\";
  // Cuts off as many characters as the directory prefix has, before checking that it matches. With
  // a directory of 19 characters the prefix is 20, so a bare "a.dll" is recorded as an empty name.
  // The min keeps substr from throwing on such short paths.
  std::string file = narrow(full.substr(std::min(full.size(), dir.size())));
  loadsAttempted_.push_back(file);
  // Only a full path inside the system directory, searched there only, is accepted.
  if (!(flags & LOAD_LIBRARY_SEARCH_SYSTEM32) || full.compare(0, dir.size(), dir) != 0) {
    lastError = 87;  // ERROR_INVALID_PARAMETER
    return nullptr;
  }
  auto it = modules_.find(upper(file));
  if (it == modules_.end() || unloadable.count(it->second.file)) {
    lastError = 126;  // ERROR_MOD_NOT_FOUND
    return nullptr;
  }
  ++it->second.loads;
  // One handle per module, as a loaded image has one base address.
  auto h = reinterpret_cast<HMODULE>(uintptr_t{0x7F000000} + std::distance(modules_.begin(), it) * 0x10000);
  moduleHandles_[h] = it->first;
  return h;
}

FARPROC Win32::lookup(HMODULE module, const char* name) const {
  std::lock_guard guard(lock_);
  auto h = moduleHandles_.find(module);
  if (h == moduleHandles_.end() || !name) return nullptr;
  const Module& m = modules_.at(h->second);
  // The handle entry outlives the last freeLibrary, so the load count decides whether exports can
  // still be found.
  if (m.loads == 0) return nullptr;
  auto e = m.exports.find(name);
  return e == m.exports.end() ? nullptr : e->second;
}

bool Win32::freeLibrary(HMODULE module) {
  std::lock_guard guard(lock_);
  auto h = moduleHandles_.find(module);
  if (h == moduleHandles_.end()) return false;
  Module& m = modules_.at(h->second);
  if (m.loads == 0) return false;
  --m.loads;
  return true;
}

bool Win32::ownsModule(HMODULE module) const {
  std::lock_guard guard(lock_);
  // Stays true after the module is fully unloaded.
  return moduleHandles_.count(module) != 0;
}

int Win32::loadedModules() const {
  std::lock_guard guard(lock_);
  int n = 0;
  for (auto& [name, m] : modules_) n += m.loads;
  return n;
}

std::vector<std::string> Win32::loadsAttempted() const {
  std::lock_guard guard(lock_);
  return loadsAttempted_;
}

HWND Win32::addWindow(int width, int height) {
  std::lock_guard guard(lock_);
  auto w = reinterpret_cast<HWND>(next_);
  next_ += 4;
  // Widening before the multiplication keeps a large window from overflowing int.
  windows_[w] = Window{width, height, std::vector<uint32_t>(size_t(width) * height, 0)};
  return w;
}

std::vector<uint32_t> Win32::windowPixels(HWND window) const {
  std::lock_guard guard(lock_);
  auto it = windows_.find(window);
  return it == windows_.end() ? std::vector<uint32_t>{} : it->second.pixels;
}

HDC Win32::getDC(HWND window) {
  std::lock_guard guard(lock_);
  if (!windows_.count(window)) return nullptr;
  auto dc = reinterpret_cast<HDC>(next_);
  next_ += 4;
  dcs_[dc] = DC{window, nullptr, false};
  return dc;
}

int Win32::releaseDC(HDC dc) {
  std::lock_guard guard(lock_);
  auto it = dcs_.find(dc);
  // Memory contexts are refused here and window contexts in deleteDC, so each kind has to go back
  // through its own call.
  if (it == dcs_.end() || it->second.memory) return 0;
  dcs_.erase(it);
  return 1;
}

HDC Win32::createCompatibleDC(HDC dc) {
  std::lock_guard guard(lock_);
  if (dc && !dcs_.count(dc)) return nullptr;
  auto m = reinterpret_cast<HDC>(next_);
  next_ += 4;
  dcs_[m] = DC{nullptr, nullptr, true};
  return m;
}

bool Win32::deleteDC(HDC dc) {
  std::lock_guard guard(lock_);
  auto it = dcs_.find(dc);
  if (it == dcs_.end() || !it->second.memory) return false;
  // The bitmap outlives the context and can be deleted from here on.
  if (it->second.bitmap) bitmaps_[it->second.bitmap].selected = false;
  dcs_.erase(it);
  return true;
}

HBITMAP Win32::createDIBSection(HDC dc, const BITMAPINFO* info, void** bits) {
  std::lock_guard guard(lock_);
  if (!info || !bits || (dc && !dcs_.count(dc))) return nullptr;
  const BITMAPINFOHEADER& h = info->bmiHeader;
  // Only what the CPU present asks for: 32-bit uncompressed rows.
  if (h.biBitCount != 32 || h.biCompression != BI_RGB || h.biWidth <= 0 || h.biHeight == 0 || h.biPlanes != 1)
    return nullptr;
  auto b = reinterpret_cast<HBITMAP>(next_);
  next_ += 4;
  Bitmap& bm = bitmaps_[b];
  bm.width = h.biWidth;
  // The sign is dropped: a height of -1080 gives 1080 rows.
  bm.height = h.biHeight < 0 ? -h.biHeight : h.biHeight;
  // The caller draws straight into this buffer through the returned pointer, so the vector must
  // not be resized while the bitmap exists.
  bm.pixels.assign(size_t(bm.width) * bm.height, 0);
  *bits = bm.pixels.data();
  return b;
}

HGDIOBJ Win32::selectObject(HDC dc, HGDIOBJ object) {
  std::lock_guard guard(lock_);
  auto d = dcs_.find(dc);
  auto b = bitmaps_.find(object);
  if (d == dcs_.end() || b == bitmaps_.end() || !d->second.memory) return nullptr;
  // The first selection returns 1 as the previous object, because null already means failure.
  HGDIOBJ old = d->second.bitmap ? d->second.bitmap : reinterpret_cast<HGDIOBJ>(uintptr_t{1});
  // Cleared before the new flag is set, so selecting the same bitmap again leaves it marked as
  // selected.
  if (d->second.bitmap) bitmaps_[d->second.bitmap].selected = false;
  d->second.bitmap = object;
  b->second.selected = true;
  return old;
}

bool Win32::deleteObject(HGDIOBJ object) {
  std::lock_guard guard(lock_);
  auto b = bitmaps_.find(object);
  // A bitmap selected into a device context cannot be deleted.
  if (b == bitmaps_.end() || b->second.selected) return false;
  bitmaps_.erase(b);
  return true;
}

bool Win32::stretchBlt(HDC dest, int x, int y, int w, int h, HDC src, int sx, int sy, int sw, int sh, DWORD rop) {
  std::lock_guard guard(lock_);
  auto d = dcs_.find(dest);
  auto s = dcs_.find(src);
  // The target has to be a window context and the source a context with a bitmap selected.
  if (failBlt || d == dcs_.end() || s == dcs_.end() || !d->second.window || !s->second.bitmap || rop != SRCCOPY)
    return false;
  if (w != sw || h != sh) return false;  // only the copies our present makes
  Window& win = windows_.at(d->second.window);
  const Bitmap& bm = bitmaps_.at(s->second.bitmap);
  for (int row = 0; row < h; ++row)
    for (int col = 0; col < w; ++col) {
      int tx = x + col, ty = y + row, fx = sx + col, fy = sy + row;
      // Pixels outside either surface are skipped one by one: 4 columns copied to x = 2 of a
      // window 5 wide write 3. A copy clipped away entirely still succeeds and counts as a blit.
      if (tx < 0 || ty < 0 || tx >= win.width || ty >= win.height) continue;
      if (fx < 0 || fy < 0 || fx >= bm.width || fy >= bm.height) continue;
      win.pixels[size_t(ty) * win.width + tx] = bm.pixels[size_t(fy) * bm.width + fx];
    }
  ++blits_;
  return true;
}

int Win32::liveDCs() const {
  std::lock_guard guard(lock_);
  return static_cast<int>(dcs_.size());
}

int Win32::liveBitmaps() const {
  std::lock_guard guard(lock_);
  return static_cast<int>(bitmaps_.size());
}

int Win32::blits() const {
  std::lock_guard guard(lock_);
  return blits_;
}

}  // namespace guestharness

using guestharness::Win32;

extern "C" {

DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds) {
  Win32* w = Win32::current();
  if (!w) return WAIT_FAILED;
  return w->wait(handle, milliseconds);
}

BOOL CloseHandle(HANDLE handle) {
  Win32* w = Win32::current();
  return w && w->closeHandle(handle);
}

DWORD GetLastError(void) {
  Win32* w = Win32::current();
  return w ? w->lastError : 0;
}

UINT GetSystemDirectoryW(WCHAR* buffer, UINT size) {
  Win32* w = Win32::current();
  if (!w) return 0;
  const std::u16string& dir = w->systemDirectory;
  // As Windows: too small a buffer gets the size needed, with the terminator.
  if (!buffer || size <= dir.size()) return static_cast<UINT>(dir.size() + 1);
  std::memcpy(buffer, dir.data(), dir.size() * sizeof(WCHAR));
  buffer[dir.size()] = 0;
  return static_cast<UINT>(dir.size());
}

HMODULE LoadLibraryExW(const WCHAR* name, HANDLE file, DWORD flags) {
  Win32* w = Win32::current();
  // The file argument has to be null, as Windows reserves it.
  return w && !file ? w->loadLibraryExW(name, flags) : nullptr;
}

intptr_t _get_osfhandle(int fd) {
  Win32* w = Win32::current();
  if (!w) {
    errno = EBADF;
    return reinterpret_cast<intptr_t>(INVALID_HANDLE_VALUE);
  }
  return w->descriptorHandle(fd);
}

int _open_osfhandle(intptr_t handle, int flags) {
  Win32* w = Win32::current();
  if (!w || flags != 0) return -1;
  return w->openDescriptor(reinterpret_cast<HANDLE>(handle));
}

int _close(int fd) {
  Win32* w = Win32::current();
  return w ? w->closeDescriptor(fd) : -1;
}

HDC CreateCompatibleDC(HDC dc) {
  Win32* w = Win32::current();
  return w ? w->createCompatibleDC(dc) : nullptr;
}

BOOL DeleteDC(HDC dc) {
  Win32* w = Win32::current();
  return w && w->deleteDC(dc);
}

HBITMAP CreateDIBSection(HDC dc, const BITMAPINFO* info, UINT usage, void** bits, HANDLE section, DWORD) {
  Win32* w = Win32::current();
  if (!w || usage != DIB_RGB_COLORS || section) return nullptr;
  return w->createDIBSection(dc, info, bits);
}

HGDIOBJ SelectObject(HDC dc, HGDIOBJ object) {
  Win32* w = Win32::current();
  return w ? w->selectObject(dc, object) : nullptr;
}

BOOL DeleteObject(HGDIOBJ object) {
  Win32* w = Win32::current();
  return w && w->deleteObject(object);
}

BOOL StretchBlt(HDC dest, int x, int y, int w, int h, HDC src, int sx, int sy, int sw, int sh, DWORD rop) {
  Win32* win = Win32::current();
  return win && win->stretchBlt(dest, x, y, w, h, src, sx, sy, sw, sh, rop);
}
}
