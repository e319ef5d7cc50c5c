/*
 * Runs a preview or thumbnail extension inside this process and turns its asynchronous completion
 * into a plain return value. readExtensionInfo supplies the names that load needs to open the
 * shared object and call its factory. Each request then goes to the provider with a completion
 * that fills a shared Waiter, on which the caller blocks until the answer or the timeout. A
 * thumbnail reply can afterwards be passed to draw, which renders it with cairo and encodes it as
 * PNG.
 */
#include "platform/quicklook/QLHost.h"

#include <dlfcn.h>

#include <cmath>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>

namespace quicklook {

std::optional<ExtensionInfo> readExtensionInfo(const std::string& bundle) {
  std::ifstream f(bundle + "/Info.json");
  if (!f) return std::nullopt;
  // With exceptions turned off, malformed JSON comes back as a discarded value, which is tested
  // next.
  auto json = nlohmann::json::parse(f, nullptr, false);
  if (json.is_discarded() || !json.is_object()) return std::nullopt;
  // Gives nothing for a missing key, a value that is no string, or a parent that is no object, so
  // the lookups below need no checks of their own.
  auto text = [](const nlohmann::json& j, const char* key) -> std::optional<std::string> {
    if (!j.is_object() || !j.contains(key) || !j[key].is_string()) return std::nullopt;
    return j[key].get<std::string>();
  };
  auto executable = text(json, "CFBundleExecutable");
  // The conditional yields a temporary that lives as long as this reference. Without the entry it
  // is a null value, and both lookups in it give nothing.
  const nlohmann::json& ext = json.contains("NSExtension") ? json["NSExtension"] : nlohmann::json();
  auto point = text(ext, "NSExtensionPointIdentifier");
  auto principal = text(ext, "NSExtensionPrincipalClass");
  // The executable is a plain file name inside the bundle.
  if (!executable || !point || !principal || executable->empty() || executable->find('/') != std::string::npos)
    return std::nullopt;
  return ExtensionInfo{bundle, *executable, *point, *principal};
}

namespace {

template <typename Provider>
std::shared_ptr<Provider> load(const ExtensionInfo& info, const char* point) {
  // Checked before the library is opened, because the factory's address is untyped and the cast
  // below relies on the point to tell which provider type it makes.
  if (info.extensionPoint != point) throw std::runtime_error(info.bundle + ": not a " + point + " extension");
  const std::string path = info.bundle + "/" + info.executable;
  // Kept loaded for the life of the process: providers may leave work running.
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) throw std::runtime_error(dlerror());
  auto factory = reinterpret_cast<Provider* (*)()>(dlsym(handle, info.principalClass.c_str()));
  if (!factory) throw std::runtime_error(path + ": no class " + info.principalClass);
  Provider* provider = factory();
  if (!provider) throw std::runtime_error(info.principalClass + " made no provider");
  // The factory hands over ownership: the provider is deleted when the last shared pointer goes.
  return std::shared_ptr<Provider>(provider);
}

// Carries one answer from whichever thread completes the request to the thread that waits. The
// mutex guards both completed and outcome.
template <typename Reply>
struct Waiter {
  std::mutex lock;
  std::condition_variable done;
  bool completed = false;
  // Doubles as the timeout answer: wait returns outcome as it stands, which is still code 1 if no
  // completion has come.
  std::variant<std::shared_ptr<Reply>, QLError> outcome = QLError{"QLHost", 1};

  void complete(std::shared_ptr<Reply> reply, std::optional<QLError> error) {
    std::lock_guard guard(lock);
    // The first completion wins; later calls change nothing.
    if (completed) return;
    completed = true;
    // A reply takes precedence if an error comes with it.
    if (reply) outcome = std::move(reply);
    else outcome = error.value_or(QLError{"QLHost", 2});
    done.notify_all();
  }
  std::variant<std::shared_ptr<Reply>, QLError> wait(std::chrono::seconds timeout) {
    std::unique_lock guard(lock);
    // The predicate covers spurious wake-ups and a provider that completed before the wait began,
    // whose notification nobody heard.
    done.wait_for(guard, timeout, [&] { return completed; });
    // Returns a copy made under the lock, so a late completion cannot alter what the caller
    // received.
    return outcome;
  }
};

}  // namespace

std::shared_ptr<QLPreviewProvider> QLHost::loadPreviewProvider(const ExtensionInfo& info) {
  return load<QLPreviewProvider>(info, kPreviewExtensionPoint);
}

std::shared_ptr<QLThumbnailProvider> QLHost::loadThumbnailProvider(const ExtensionInfo& info) {
  return load<QLThumbnailProvider>(info, kThumbnailExtensionPoint);
}

QLHost::PreviewOutcome QLHost::preview(QLPreviewProvider& provider, const QLFilePreviewRequest& request,
                                       std::chrono::seconds timeout) {
  // Shared with the completion, which may run after a timed-out wait has returned.
  auto waiter = std::make_shared<Waiter<QLPreviewReply>>();
  provider.providePreview(request, [waiter](std::shared_ptr<QLPreviewReply> reply, std::optional<QLError> error) {
    waiter->complete(std::move(reply), std::move(error));
  });
  return waiter->wait(timeout);
}

QLHost::ThumbnailOutcome QLHost::thumbnail(QLThumbnailProvider& provider, const QLFileThumbnailRequest& request,
                                           std::chrono::seconds timeout) {
  // The completion holds its own reference to the waiter, as in preview. A timeout ends only the
  // wait; it does not stop the provider.
  auto waiter = std::make_shared<Waiter<QLThumbnailReply>>();
  provider.provideThumbnail(request, [waiter](std::shared_ptr<QLThumbnailReply> reply, std::optional<QLError> error) {
    waiter->complete(std::move(reply), std::move(error));
  });
  return waiter->wait(timeout);
}

namespace {
// cairo delivers the PNG in pieces through repeated calls, so each one is added at the end of the
// vector.
cairo_status_t appendBytes(void* closure, const unsigned char* data, unsigned int length) {
  auto* out = static_cast<std::vector<uint8_t>*>(closure);
  out->insert(out->end(), data, data + length);
  return CAIRO_STATUS_SUCCESS;
}
}  // namespace

QLHost::Drawn QLHost::draw(const QLThumbnailReply& reply, CGFloat scale) {
  Drawn out;
  const CGSize size = reply.contextSize();
  // Rounded up so that no fraction is cut off: 33.3 units at scale 2 are 66.6 and become 67
  // pixels. An empty size still gets one pixel.
  out.pixelWidth = std::max(1, int(std::ceil(size.width * scale)));
  out.pixelHeight = std::max(1, int(std::ceil(size.height * scale)));
  // On failure cairo returns an inert object in an error state and not null, so the calls below
  // can run and the status is checked once at the end.
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, out.pixelWidth, out.pixelHeight);
  cairo_t* cr = cairo_create(surface);
  // Scales by the rounded pixel size, here 67 / 33.3, so the content reaches the last pixel. The
  // small lower bound avoids a division by zero.
  cairo_scale(cr, double(out.pixelWidth) / std::max(size.width, 1e-9), double(out.pixelHeight) / std::max(size.height, 1e-9));
  CGContext context(cr, size.height);
  out.drawn = reply.draw(context);
  cairo_destroy(cr);
  cairo_surface_flush(surface);
  // A surface cairo could not make (too large) yields nothing to show, however the block ended.
  if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) out.drawn = false;
  else cairo_surface_write_to_png_stream(surface, appendBytes, &out.png);
  cairo_surface_destroy(surface);
  return out;
}

}  // namespace quicklook
