// ql-host: runs one Quick Look request through an extension bundle and writes what the
// system would show.
//
//   ql-host [-x BUNDLE.appex]... [-o FOLDER] preview FILE
//     FOLDER/preview.html (the reply's data), one file per attachment under its name,
//     FOLDER/view.html (the page with "cid:<name>" pointing at those files, as a viewer shows
//     it) and FOLDER/preview.json (title, content type and size, encoding, attachments).
//   ql-host [-x BUNDLE.appex]... [-o FOLDER] thumbnail FILE MAX SCALE
//     MAX is "W" or "WxH" in points. FOLDER/thumbnail.png (context size times scale pixels) and
//     FOLDER/thumbnail.json (context size, pixels, badge).
// Bundles come from -x and from QL_EXTENSIONS (colon-separated); the first of the request's
// extension point serves it. A failed request writes {"error": ...} to the JSON file, the
// error's description to standard error, and exits 1; a usage error exits 64.
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "base/AtomicFile.h"
#include "platform/quicklook/QLHost.h"

using namespace quicklook;
using nlohmann::json;

namespace {

const char* const kUsage =
    "kullanım: ql-host [-x UZANTI.appex]... [-o KLASÖR] preview DOSYA\n"
    "         ql-host [-x UZANTI.appex]... [-o KLASÖR] thumbnail DOSYA EN[xBOY] ÖLÇEK\n";

int usage() {
  std::cerr << kUsage;
  return 64;
}

void writeFile(const std::string& path, const std::vector<uint8_t>& data) {
  base::writeFileAtomically(path, std::span<const uint8_t>(data));
}

void writeJSON(const std::string& path, const json& j) { base::writeFileAtomically(path, j.dump(2) + "\n"); }

json errorJSON(const QLError& e) {
  return {{"error", {{"domain", e.domain}, {"code", e.code}, {"description", e.description()}}}};
}

std::optional<ExtensionInfo> pick(const std::vector<std::string>& bundles, const char* point) {
  for (const auto& b : bundles)
    if (auto info = readExtensionInfo(b); info && info->extensionPoint == point) return info;
  return std::nullopt;
}

// A name usable as a file in the output folder.
bool plainName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

int runPreview(const ExtensionInfo& info, const std::string& file, const std::string& folder) {
  auto provider = QLHost::loadPreviewProvider(info);
  auto outcome = QLHost::preview(*provider, QLFilePreviewRequest{file});
  if (auto* error = std::get_if<QLError>(&outcome)) {
    writeJSON(folder + "/preview.json", errorJSON(*error));
    std::cerr << "ql-host: " << error->description() << "\n";
    return 1;
  }
  auto reply = std::get<std::shared_ptr<QLPreviewReply>>(outcome);
  const std::vector<uint8_t>& data = reply->data();
  writeFile(folder + "/preview.html", data);
  std::string view(data.begin(), data.end());
  json attachments = json::array();
  for (const auto& [name, attachment] : reply->attachments) {
    if (!plainName(name) || name == "preview.html" || name == "view.html" || name == "preview.json") {
      std::cerr << "ql-host: ek adı kullanılamaz: " << name << "\n";
      return 1;
    }
    writeFile(folder + "/" + name, attachment.data);
    view = replaceAll(view, "cid:" + name, name);
    attachments.push_back({{"name", name}, {"contentType", attachment.contentType}, {"bytes", attachment.data.size()}});
  }
  base::writeFileAtomically(folder + "/view.html", view);
  writeJSON(folder + "/preview.json",
            {{"title", reply->title},
             {"contentType", reply->contentType()},
             {"contentSize", {{"width", reply->contentSize().width}, {"height", reply->contentSize().height}}},
             {"stringEncoding", "utf-8"},
             {"bytes", data.size()},
             {"attachments", attachments}});
  return 0;
}

std::optional<CGSize> parseMax(const std::string& text) {
  std::istringstream in(text);
  double w = 0, h = 0;
  char x = 0;
  if (!(in >> w)) return std::nullopt;
  h = w;
  if (in >> x) {
    if ((x != 'x' && x != 'X') || !(in >> h)) return std::nullopt;
  }
  if (in >> x || w < 0 || h < 0) return std::nullopt;
  return CGSize{w, h};
}

// The platform's thumbnails stay small: a side of up to 1024 points at up to three pixels a point.
constexpr double kMaxThumbnailPoints = 1024;
constexpr double kMaxThumbnailScale = 3;

int runThumbnail(const ExtensionInfo& info, const std::string& file, CGSize max, double scale,
                 const std::string& folder) {
  auto provider = QLHost::loadThumbnailProvider(info);
  auto outcome = QLHost::thumbnail(*provider, QLFileThumbnailRequest{file, max, scale});
  if (auto* error = std::get_if<QLError>(&outcome)) {
    writeJSON(folder + "/thumbnail.json", errorJSON(*error));
    std::cerr << "ql-host: " << error->description() << "\n";
    return 1;
  }
  auto reply = std::get<std::shared_ptr<QLThumbnailReply>>(outcome);
  QLHost::Drawn drawn = QLHost::draw(*reply, scale);
  if (drawn.png.empty()) drawn.drawn = false;  // nothing was written, whatever the block said
  writeFile(folder + "/thumbnail.png", drawn.png);
  writeJSON(folder + "/thumbnail.json",
            {{"contextSize", {{"width", reply->contextSize().width}, {"height", reply->contextSize().height}}},
             {"pixels", {{"width", drawn.pixelWidth}, {"height", drawn.pixelHeight}}},
             {"drawn", drawn.drawn},
             {"extensionBadge", reply->extensionBadge ? json(*reply->extensionBadge) : json(nullptr)}});
  return drawn.drawn ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h")) {
    std::cout << kUsage;
    return 0;
  }
  std::vector<std::string> bundles;
  std::string folder = ".";
  size_t i = 0;
  for (; i < args.size(); i += 2) {
    if (args[i] == "-x" && i + 1 < args.size()) bundles.push_back(args[i + 1]);
    else if (args[i] == "-o" && i + 1 < args.size()) folder = args[i + 1];
    else break;
  }
  if (const char* env = std::getenv("QL_EXTENSIONS")) {
    std::stringstream list(env);
    std::string b;
    while (std::getline(list, b, ':'))
      if (!b.empty()) bundles.push_back(b);
  }
  std::vector<std::string> rest(args.begin() + long(i), args.end());
  // Said before any work, by name: otherwise the failure shows up as a temporary file's name.
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    std::cerr << "ql-host: çıktı klasörü yok: " << folder << "\n";
    return 1;
  }
  for (const auto& b : bundles)
    if (!readExtensionInfo(b)) {
      std::cerr << "ql-host: uzantı paketi okunamadı: " << b << "\n";
      return 1;
    }
  try {
    if (rest.size() == 2 && rest[0] == "preview") {
      auto info = pick(bundles, kPreviewExtensionPoint);
      if (!info) return std::cerr << "ql-host: önizleme uzantısı yok\n", 1;
      return runPreview(*info, rest[1], folder);
    }
    if (rest.size() == 4 && rest[0] == "thumbnail") {
      auto max = parseMax(rest[2]);
      char* end = nullptr;
      double scale = std::strtod(rest[3].c_str(), &end);
      if (!max || end == rest[3].c_str() || *end != 0) return usage();
      if (!(max->width <= kMaxThumbnailPoints && max->height <= kMaxThumbnailPoints && scale > 0 &&
            scale <= kMaxThumbnailScale)) {
        std::cerr << "ql-host: küçük resim en çok " << kMaxThumbnailPoints << " nokta, ölçek 0'dan büyük ve en çok "
                  << kMaxThumbnailScale << " olabilir: " << rest[2] << " " << rest[3] << "\n";
        return 64;
      }
      auto info = pick(bundles, kThumbnailExtensionPoint);
      if (!info) return std::cerr << "ql-host: küçük resim uzantısı yok\n", 1;
      return runThumbnail(*info, rest[1], *max, scale, folder);
    }
  } catch (const std::exception& e) {
    std::cerr << "ql-host: " << e.what() << "\n";
    return 1;
  }
  return usage();
}
