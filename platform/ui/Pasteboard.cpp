/*
 * Reads and writes go through two small helpers that pick either a private board's own items or
 * the shared state behind the clipboard. For the general board, writes gather in a pending set,
 * which is copied whole to Qt's clipboard after each one, while reads look at the clipboard itself
 * and so see other programs' data. Types are translated to MIME names on the way in and back when
 * listed. Call clearContents before a fresh set of writes, or the earlier pending items are
 * published along with the new ones.
 */
#include "platform/ui/Pasteboard.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>
#include <QUrl>

#include "platform/ui/Backing.h"

namespace ui {

const char* const NSPasteboardTypeString = "public.utf8-plain-text";
const char* const NSPasteboardTypeFileURL = "public.file-url";
const char* const NSPasteboardTypePNG = "public.png";

namespace {
// Shared by the general pasteboard's writes and its clipboard listener. `writing` is true only
// while this code changes the clipboard, so the listener can tell our own change from another
// program's.
struct State {
  int64_t changeCount = 0;
  bool writing = false;
  std::unique_ptr<QMimeData> pending = std::make_unique<QMimeData>();
};
State& state() {
  static State s;
  return s;
}

// Must stay the inverse of typeFor for the three named types and for the prefixed ones, or types()
// would list names that the readers cannot look up.
QString mimeFor(const std::string& type) {
  if (type == NSPasteboardTypeString) return "text/plain";
  if (type == NSPasteboardTypeFileURL) return "text/uri-list";
  if (type == NSPasteboardTypePNG) return "image/png";
  return "application/x-kelto-" + qs(type);
}

std::string typeFor(const QString& mime) {
  if (mime == "text/plain" || mime.startsWith("text/plain;")) return NSPasteboardTypeString;
  if (mime == "text/uri-list") return NSPasteboardTypeFileURL;
  if (mime == "image/png") return NSPasteboardTypePNG;
  // The prefix is 20 characters long, so "application/x-kelto-abc" gives back "abc". Changing the
  // prefix means changing this number and mimeFor together.
  if (mime.startsWith("application/x-kelto-")) return ss(mime.mid(20));
  return ss(mime);
}

// Publishes the items written since the last clear to the session's clipboard.
void publish() {
  // The clipboard takes ownership of the object it is given, so it gets a copy. `pending` stays
  // ours, and a second write adds its type beside the first.
  auto* copy = new QMimeData();
  for (auto& f : state().pending->formats()) copy->setData(f, state().pending->data(f));
  // A dataChanged raised inside setMimeData is ignored by the listener; without the flag one write
  // would count twice.
  state().writing = true;
  QGuiApplication::clipboard()->setMimeData(copy);
  state().writing = false;
  ++state().changeCount;
}
}  // namespace

struct NSPasteboard::Contents {
  int64_t changeCount = 0;
  QMimeData data;
};

NSPasteboard& NSPasteboard::general() {
  // Never deleted, so references to it stay valid until the process ends.
  static NSPasteboard* board = new NSPasteboard(nullptr);
  return *board;
}

std::shared_ptr<NSPasteboard> NSPasteboard::withUniqueName() {
  return std::shared_ptr<NSPasteboard>(new NSPasteboard(std::make_unique<Contents>()));
}

NSPasteboard::NSPasteboard(std::unique_ptr<Contents> own) : own_(std::move(own)) {
  // The clipboard needs a Qt application, so this comes before connecting to it.
  ensureQtApplication();
  // Private boards stop here. Only the single general board connects, so another program's change
  // is counted once however many boards exist.
  if (own_) return;
  // Another program's copy moves the change count as ours do.
  QObject::connect(QGuiApplication::clipboard(), &QClipboard::dataChanged, [] {
    if (!state().writing) ++state().changeCount;
  });
}

// Defined here because destroying `own_` needs the complete Contents, which the header only
// declares.
NSPasteboard::~NSPasteboard() = default;

namespace {
// Where a write goes: the items waiting for the session's clipboard, or a private pasteboard's own.
QMimeData& pendingItems(NSPasteboard::Contents* own) { return own ? own->data : *state().pending; }
// What a read sees: the session's clipboard, or a private pasteboard's own items.
const QMimeData* visibleItems(const NSPasteboard::Contents* own) {
  return own ? &own->data : QGuiApplication::clipboard()->mimeData();
}
}  // namespace

void NSPasteboard::published() {
  if (own_) ++own_->changeCount;
  else publish();
}

int64_t NSPasteboard::clearContents() {
  if (own_) {
    own_->data.clear();
    return ++own_->changeCount;
  }
  // Without dropping the pending items, the next write would publish the cleared ones again.
  state().pending = std::make_unique<QMimeData>();
  state().writing = true;
  QGuiApplication::clipboard()->clear();
  state().writing = false;
  // A clear counts as a change too: from 5, clearContents returns 6 and a following setString
  // moves the count to 7.
  return ++state().changeCount;
}

bool NSPasteboard::setString(const std::string& value, const std::string& type) {
  // The explicit length keeps zero bytes inside the value. Writing a type again replaces its
  // earlier data.
  pendingItems(own_.get()).setData(mimeFor(type), QByteArray(value.data(), qsizetype(value.size())));
  published();
  return true;
}

bool NSPasteboard::setData(const std::vector<uint8_t>& data, const std::string& type) {
  pendingItems(own_.get())
      .setData(mimeFor(type), QByteArray(reinterpret_cast<const char*>(data.data()), qsizetype(data.size())));
  published();
  return true;
}

std::optional<std::string> NSPasteboard::stringForType(const std::string& type) {
  const QMimeData* mime = visibleItems(own_.get());
  if (!mime) return std::nullopt;
  // Plain text is read through Qt's text(), which decodes it; other types come back as their raw
  // bytes.
  if (type == NSPasteboardTypeString) {
    if (!mime->hasText()) return std::nullopt;
    return ss(mime->text());
  }
  if (!mime->hasFormat(mimeFor(type))) return std::nullopt;
  QByteArray b = mime->data(mimeFor(type));
  return std::string(b.constData(), size_t(b.size()));
}

std::optional<std::vector<uint8_t>> NSPasteboard::dataForType(const std::string& type) {
  const QMimeData* mime = visibleItems(own_.get());
  if (!mime || !mime->hasFormat(mimeFor(type))) return std::nullopt;
  QByteArray b = mime->data(mimeFor(type));
  return std::vector<uint8_t>(b.begin(), b.end());
}

bool NSPasteboard::writeFileURLs(const std::vector<std::string>& paths) {
  QList<QUrl> urls;
  for (auto& p : paths) urls << QUrl::fromLocalFile(qs(p));
  pendingItems(own_.get()).setUrls(urls);
  published();
  return true;
}

bool NSPasteboard::writeURLs(const std::vector<std::string>& urls) {
  QList<QUrl> list;
  for (auto& u : urls) list << QUrl(qs(u));
  pendingItems(own_.get()).setUrls(list);
  published();
  return true;
}

std::vector<std::string> NSPasteboard::readFileURLs() {
  std::vector<std::string> out;
  const QMimeData* mime = visibleItems(own_.get());
  if (!mime || !mime->hasUrls()) return out;
  for (auto& url : mime->urls())
    if (url.isLocalFile()) out.push_back(ss(url.toLocalFile()));  // file URLs only
  return out;
}

std::vector<std::string> NSPasteboard::types() {
  std::vector<std::string> out;
  const QMimeData* mime = visibleItems(own_.get());
  if (!mime) return out;
  for (auto& f : mime->formats()) {
    std::string t = typeFor(f);
    // Several formats can map to one type, such as "text/plain" and "text/plain;charset=utf-8"; it
    // is listed once, at its first place.
    if (std::find(out.begin(), out.end(), t) == out.end()) out.push_back(t);
  }
  return out;
}

int64_t NSPasteboard::changeCount() { return own_ ? own_->changeCount : state().changeCount; }

}  // namespace ui
