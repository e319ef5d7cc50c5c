// The assistant's input handlers: each changes the stored state, refreshes the controls that
// show it and revalidates where the change can alter a check.
#include <cctype>
#include <charconv>
#include <filesystem>

#include "core/creation/ExistingDiskImport.h"
#include "core/creation/NewVMValidation.h"
#include "platform/ui/Alert.h"
#include "platform/ui/SymbolImage.h"
#include "tavrin/assistant/FormLayout.h"
#include "tavrin/assistant/NewVMAssistant.h"

namespace tavrin {

namespace {
// A decimal integer with an optional sign and nothing else, blanks around it allowed.
std::optional<int64_t> parseInteger(const std::string& text) {
  std::string t = trimBlanks(text);
  if (t.empty()) return std::nullopt;
  // The sign is skipped by hand because from_chars does not accept a plus. The digit test that
  // follows rejects a second sign: in "+-5" the character after the plus is a minus, which
  // from_chars would have taken.
  size_t start = (t[0] == '+' || t[0] == '-') ? 1 : 0;
  if (start == t.size() || !std::isdigit(static_cast<unsigned char>(t[start]))) return std::nullopt;
  int64_t value = 0;
  auto [end, ec] = std::from_chars(t.data() + start, t.data() + t.size(), value);
  // The whole text must be used up, so "12a" is refused, as is a number too large for int64_t. The
  // digits are parsed without their sign, so the value is never negative here and negating it
  // cannot overflow.
  if (ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
  return t[0] == '-' ? -value : value;
}

std::string folderOf(const std::string& path) { return std::filesystem::path(path).parent_path().string(); }
}  // namespace

// --- Source ------------------------------------------------------------------------------

void NewVMAssistant::selectKind(SourceKind k) {
  // Choosing the current kind again changes nothing. Without this return, a click on the selected
  // tile would rebuild the page and reset autoInstall.
  if (k == kind) return;
  kind = k;
  // A name the user typed survives a change of source; any other is dropped with the source it
  // belonged to. The same rule is applied in isoPicked(), setISO() and setDisk().
  if (!nameEdited) name.clear();
  if (k == SourceKind::disk) autoInstall = false;
  if (k == SourceKind::iso && setupISO) autoInstall = true;
  showStep(Step::source);
}

void NewVMAssistant::moveKindSelection(int by, size_t from) {
  // Also protects the clamp below, whose upper bound would be -1 for an empty list. The move stops
  // at the ends and does not wrap: with three tiles, a step of 1 from index 2 stays at 2.
  if (sourceTiles.empty()) return;
  long target = std::clamp(long(from) + by, 0L, long(sourceTiles.size()) - 1);
  selectKind(sourceTiles[size_t(target)].first);
}

void NewVMAssistant::refreshISOPopup() {
  if (!isoPopup) return;
  isoPopup->removeAllItems();
  // isoPicked() looks up this list by the popup's item index, so the items must be added in the
  // list's order.
  isoPopupURLs = detectedISOs;
  // An image chosen by hand is put in front of the detected ones: with a and b detected and c
  // chosen, the list is c, a, b. This also guarantees that the search at the end finds isoURL.
  if (isoURL && std::find(isoPopupURLs.begin(), isoPopupURLs.end(), *isoURL) == isoPopupURLs.end())
    isoPopupURLs.insert(isoPopupURLs.begin(), *isoURL);
  // The placeholder item has no entry in isoPopupURLs, so isoPicked() would read it as no choice.
  if (isoPopupURLs.empty()) {
    isoPopup->addItemWithTitle("(ISO seçilmedi)");
    isoPopup->setEnabled(false);
    return;
  }
  isoPopup->setEnabled(true);
  for (auto& url : isoPopupURLs) {
    isoPopup->addItemWithTitle(std::filesystem::path(url).filename().string());
    isoPopup->setImageOfItemAtIndex(isoPopup->numberOfItems() - 1, ui::systemSymbolImage("opticaldisc"));
  }
  if (isoURL) {
    auto it = std::find(isoPopupURLs.begin(), isoPopupURLs.end(), *isoURL);
    isoPopup->selectItemAtIndex(int(it - isoPopupURLs.begin()));
  }
}

void NewVMAssistant::isoPicked() {
  int i = isoPopup ? isoPopup->indexOfSelectedItem() : -1;
  if (i >= 0 && i < int(isoPopupURLs.size()))
    isoURL = isoPopupURLs[size_t(i)];
  else
    isoURL.reset();
  if (!nameEdited) name.clear();
  refreshSourceLabel();
}

void NewVMAssistant::setISO(const std::string& url) {
  isoURL = url;
  if (!nameEdited) name.clear();
  refreshISOPopup();
  refreshSourceLabel();
}

void NewVMAssistant::chooseISO() {
  auto panel = ui::NSOpenPanel::openPanel();
  panel->canChooseFiles = true;
  panel->canChooseDirectories = false;
  panel->allowsMultipleSelection = false;
  panel->allowedFileTypes = {"iso", "img"};
  panel->message = "Windows kurulum görüntüsünü seçin (.iso, .img)";
  if (isoURL) panel->directoryURL = folderOf(*isoURL);
  auto self = weakSelf();
  panel->beginSheetModalForWindow(window_, [self, panel](ui::NSModalResponse code) {
    // The sheet can outlast the assistant, so the answer is dropped if the assistant is gone or
    // the user cancelled.
    auto s = self.lock();
    if (!s || code != ui::NSModalResponseOK) return;
    if (auto url = panel->URL()) s->setISO(*url);
  });
}

void NewVMAssistant::chooseDisk() {
  auto panel = ui::NSOpenPanel::openPanel();
  panel->canChooseFiles = true;
  // Folders are allowed because .pvm and .utm bundles are directories on disk.
  panel->canChooseDirectories = true;
  panel->allowsMultipleSelection = false;
  panelFilter.install(*panel);
  panel->message = "Var olan bir disk seçin (.raw, qcow2, VHDX, Parallels .hds/.pvm, UTM .utm)";
  if (diskURL_) panel->directoryURL = folderOf(*diskURL_);
  auto self = weakSelf();
  panel->beginSheetModalForWindow(window_, [self, panel](ui::NSModalResponse code) {
    auto s = self.lock();
    if (!s || code != ui::NSModalResponseOK) return;
    if (auto url = panel->URL()) s->setDisk(*url);
  });
}

void NewVMAssistant::setDisk(const std::string& url) {
  // Goes through setDiskURL() so that the new path is classified before refreshSourceLabel()
  // revalidates; validate() reads that classification.
  setDiskURL(url);
  if (!nameEdited) name.clear();
  refreshSourceLabel();
}

void NewVMAssistant::refreshSourceLabel() {
  if (sourcePathLabel) {
    if (kind == SourceKind::blank) {
      sourcePathLabel->setStringValue("");
    } else {
      const auto& url = kind == SourceKind::iso ? isoURL : diskURL_;
      sourcePathLabel->setStringValue(url ? abbreviatingWithTilde(*url) : "Henüz dosya seçilmedi.");
    }
  }
  // Runs even when the page has no path label, so callers can rely on this method for
  // revalidation.
  refreshValidation();
}

// --- Name and location ---------------------------------------------------------------------

void NewVMAssistant::nameTextDidChange() {
  if (!nameField) return;
  name = nameField->stringValue();
  // Set by any edit, including one that empties the field. From then on a change of source leaves
  // the name alone.
  nameEdited = true;
  refreshBundleLabel();
  refreshValidation();
}

void NewVMAssistant::refreshBundleLabel() {
  if (!bundleLabel) return;
  std::string trimmed = trimBlanks(name);
  bundleLabel->setStringValue(abbreviatingWithTilde(store_.bundleURL(trimmed.empty() ? "…" : trimmed)));
}

void NewVMAssistant::refreshFreeSpace() {
  if (!freeLabel) return;
  // Asks about the nearest existing folder, since the chosen one may not exist yet. When the space
  // cannot be read, the label is left blank.
  auto free = kelto::VMStore::freeDiskSpace(existingDiskTarget());
  if (!free) {
    freeLabel->setStringValue("");
    return;
  }
  // Written as every other mention of free space (the later pages, the library's footer), so the
  // user sees one number for one volume.
  std::string count = kelto::ExistingDiskImport::sizeText(static_cast<uint64_t>(std::max<int64_t>(*free, 0)));
  // The limit is one byte less than 64 × 1024³, so a volume with exactly that much free space gets
  // the plain text and not the warning.
  if (*free > 68719476735LL) {
    freeLabel->setStringValue("Bu birimde " + count + " boş alan var.");
    freeLabelColor = SystemColor::secondaryLabel;
    freeLabel->setTextColor(freeLabelColor);
  } else {
    freeLabel->setStringValue("Bu birimde yalnızca " + count + " boş alan var; Windows için en az " + "64" +
                              " GB önerilir (disk seyrektir, dolduğunda VM durabilir).");
    freeLabelColor = SystemColor::systemOrange;
    freeLabel->setTextColor(freeLabelColor);
  }
}

void NewVMAssistant::diskLocationPicked() {
  if (!diskLocationPopup) return;
  int i = diskLocationPopup->indexOfSelectedItem();
  if (i < 0 || i >= int(diskLocationTags.size())) return;
  if (diskLocationTags[size_t(i)] == 1) {
    auto panel = ui::NSOpenPanel::openPanel();
    panel->canChooseFiles = false;
    panel->canChooseDirectories = true;
    panel->canCreateDirectories = true;
    panel->allowsMultipleSelection = false;
    panel->message = "Yeni disk görüntüsünün (<ad>.raw) konacağı klasörü seçin";
    auto self = weakSelf();
    panel->beginSheetModalForWindow(window_, [self, panel](ui::NSModalResponse code) {
      auto s = self.lock();
      if (!s) return;
      if (code == ui::NSModalResponseOK)
        if (auto url = panel->URL()) s->diskFolder = *url;
      // The page is rebuilt after a cancel too: the popup still has its "other folder" item
      // selected, and rebuilding from diskFolder brings back the location in force.
      s->showStep(Step::name);
    });
    return;
  }
  if (diskLocationTags[size_t(i)] < 0) return;  // the separator
  // An empty entry means inside the bundle, and existingDiskTarget() then measures the store's
  // root. The field must be set before the two refreshes, which both depend on it.
  diskFolder = diskLocationURLs[size_t(i)];
  refreshFreeSpace();
  refreshValidation();
}

// --- Presets and resources -----------------------------------------------------------------

void NewVMAssistant::applyPreset(kelto::VMPreset p) {
  preset = p;
  auto request = kelto::VMPresets::request(p);
  // A preset without a request is only recorded as the choice; processors, memory and disk size
  // keep their values.
  if (!request) return;
  auto [c, m] = host.clamp(request->cpus, request->memoryMB);
  cpus = c;
  memoryMB = m;
  // The number and its text change together, because diskSizeIssue() parses the text but checks
  // the number. For an existing disk, neither is touched.
  if (kind != SourceKind::disk) {
    diskGB = request->diskGB;
    diskText = std::to_string(diskGB);
  }
}

void NewVMAssistant::presetChosen(kelto::VMPreset p) {
  applyPreset(p);
  syncResourceControls();
}

void NewVMAssistant::movePresetSelection(int by, size_t from) {
  if (presetTiles.empty()) return;
  long target = std::clamp(long(from) + by, 0L, long(presetTiles.size()) - 1);
  auto p = presetTiles[size_t(target)].first;
  applyPreset(p);
  syncResourceControls();
  // The page is not rebuilt here, unlike in moveKindSelection(), so focus has to be moved to the
  // new tile explicitly.
  for (auto& [tp, tile] : presetTiles)
    if (tp == p) window_->makeFirstResponder(tile);
}

void NewVMAssistant::refreshPresetTiles() {
  for (auto& [p, tile] : presetTiles) tile->setSelected(p == preset);
}

void NewVMAssistant::syncResourceControls() {
  refreshPresetTiles();
  if (cpuPopup) {
    auto it = std::find(cpuTags.begin(), cpuTags.end(), cpus);
    if (it != cpuTags.end()) cpuPopup->selectItemAtIndex(int(it - cpuTags.begin()));
  }
  if (memPopup) {
    auto it = std::find(memTags.begin(), memTags.end(), memoryMB);
    // Clamping to the host can give a size the popup does not list. For 6144 MB a "6 GB" item is
    // added, with its tag at the same position so that resourceEdited() can read it back.
    if (it == memTags.end()) {
      memPopup->addItemWithTitle(std::to_string(memoryMB / 1024) + " GB");
      memTags.push_back(memoryMB);
      it = memTags.end() - 1;
    }
    memPopup->selectItemAtIndex(int(it - memTags.begin()));
  }
  if (diskField) diskField->setStringValue(diskText);
  if (diskStepper) diskStepper->setDoubleValue(double(diskGB));
  refreshValidation();
}

void NewVMAssistant::resourceEdited() {
  if (cpuPopup) {
    int i = cpuPopup->indexOfSelectedItem();
    // An item whose tag is not positive carries no value, so the last processor count stays;
    // memory follows the same rule below.
    if (i >= 0 && i < int(cpuTags.size()) && cpuTags[size_t(i)] > 0) cpus = cpuTags[size_t(i)];
  }
  if (memPopup) {
    int i = memPopup->indexOfSelectedItem();
    if (i >= 0 && i < int(memTags.size()) && memTags[size_t(i)] > 0) memoryMB = memTags[size_t(i)];
  }
  // An edit by hand ends the preset's claim on the values, so the tiles are refreshed to match.
  preset = kelto::VMPreset::custom;
  refreshPresetTiles();
  refreshValidation();
}

void NewVMAssistant::diskTextDidChange() {
  if (!diskField) return;
  diskText = diskField->stringValue();
  // Text that is not a number leaves diskGB at its last good value. After "12" becomes "12x",
  // diskGB is still 12, but diskSizeIssue() reports the text. The field itself is not rewritten
  // while the user types.
  if (auto v = parseInteger(diskText)) {
    diskGB = *v;
    if (diskStepper) diskStepper->setDoubleValue(double(diskGB));
  }
  preset = kelto::VMPreset::custom;
  refreshPresetTiles();
  refreshValidation();
}

void NewVMAssistant::diskStepped() {
  if (!diskStepper) return;
  diskGB = int64_t(diskStepper->doubleValue());
  diskText = std::to_string(diskGB);
  if (diskField) diskField->setStringValue(diskText);
  preset = kelto::VMPreset::custom;
  refreshPresetTiles();
  refreshValidation();
}

void NewVMAssistant::networkPicked() {
  if (!networkPopup) return;
  int i = networkPopup->indexOfSelectedItem();
  // The popup's index is used directly on this list, so its items must be in the same order.
  auto& modes = kelto::allVMNetworkModes();
  if (i >= 0 && i < int(modes.size())) network = modes[size_t(i)];
}

std::optional<kelto::ValidationIssue> NewVMAssistant::diskSizeIssue() {
  // The text is tested first because diskGB alone would hide a bad entry behind the last good
  // number.
  if (!parseInteger(diskText)) return kelto::ValidationIssue::error("Geçerli bir sayı girin (GB).");
  auto free = kelto::VMStore::freeDiskSpace(existingDiskTarget());
  return kelto::NewVMValidation::diskGB(diskGB, kind == SourceKind::iso, free);
}

// --- Options -----------------------------------------------------------------------------

void NewVMAssistant::autoToggled(bool on) {
  autoInstall = on;
  // Rebuilds the page that holds the switch being handled; showStep() keeps the old page alive
  // meanwhile.
  showStep(Step::options);
}
// Stored without a refresh; makeRequest() picks up this value and the autostart one when it next
// runs.
void NewVMAssistant::toolsToggled(bool on) { attachTools = on; }
void NewVMAssistant::autostartToggled(bool on) { autostart = on; }

}  // namespace tavrin
