/*
 * Runs alerts and open panels to their end and returns the response code. Each run first offers
 * itself to the installed modal answerer and builds a Qt dialog only when there is none for its
 * kind. A button is known by its position: its tag and the response code are both
 * NSAlertFirstButtonReturn plus its index. Sheets block as well, so the completion is called
 * before the begin method returns. Alert sheets on screen are kept on a stack, which alertSheetOf
 * searches.
 */
#include "platform/ui/Alert.h"

#include <QCheckBox>
#include <QDialog>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>
#include <filesystem>

#include "platform/ui/Appearance.h"
#include "platform/ui/Application.h"
#include "platform/ui/Backing.h"

namespace ui {

namespace {
std::shared_ptr<ModalAnswerer>& answererSlot() {
  static std::shared_ptr<ModalAnswerer> answerer;
  return answerer;
}
}  // namespace

void setModalAnswerer(std::shared_ptr<ModalAnswerer> answerer) { answererSlot() = std::move(answerer); }
// Hands out a shared copy, so an answerer stays alive while its callback runs, even if that
// callback installs another one.
std::shared_ptr<ModalAnswerer> modalAnswerer() { return answererSlot(); }

std::shared_ptr<NSAlert> NSAlert::make() { return std::shared_ptr<NSAlert>(new NSAlert()); }

std::shared_ptr<NSButton> NSAlert::addButtonWithTitle(const std::string& title) {
  auto b = NSButton::make(title);
  // The third button gets NSAlertFirstButtonReturn + 2, the same number runDialog returns for
  // index 2. Tags follow the order of adding, so that order is part of what callers rely on.
  b->tag = NSAlertFirstButtonReturn + int(buttons_.size());
  // The first button answers Return and a button titled as cancelling answers Escape.
  if (buttons_.empty()) b->keyEquivalent.assign(1, '\r');
  buttons_.push_back(b);
  return b;
}

std::shared_ptr<NSButton> NSAlert::suppressionButton() {
  // Made on first request and then kept, so the caller and runDialog work on the same button and
  // its state outlasts the dialog.
  if (!suppression_) suppression_ = NSButton::checkbox("Bu mesajı bir daha gösterme");
  return suppression_;
}

namespace {
// The picture beside the texts: the alert's icon, else the application's, at most 64 points
// across (in proportion); templates take the dialog's text colour.
QLabel* iconLabel(NSAlert& alert, const QDialog& dialog) {
  auto image = alert.icon ? alert.icon : NSApplication::shared().applicationIconImage();
  // Null tells the caller to leave out both the label and the gap beside it.
  if (!image || image->pixelsWide() <= 0 || image->pixelsHigh() <= 0) return nullptr;
  QPixmap picture = toQPixmap(*image, dialog.palette().color(QPalette::WindowText));
  CGSize size = image->size();
  // Only shrinks: 128 by 96 points gets 0.5 and shows as 64 by 48, while a 32-point picture is
  // held at 1.0.
  double scale = std::min(1.0, 64.0 / std::max(size.width, size.height));
  // At least one point each way: 640 by 4 scales by 0.1, and the height of 0.4 would otherwise
  // round to nothing.
  QSize shown(std::max(1, int(std::lround(size.width * scale))), std::max(1, int(std::lround(size.height * scale))));
  auto* label = new QLabel();
  label->setObjectName(QStringLiteral("alertIcon"));
  // Scaling keeps the picture's pixels per point: the result is made at the screen's own and
  // says so, else a picture of fewer pixels than points would stand larger than the label, cut.
  const qreal ratio = dialog.devicePixelRatioF();
  // At a ratio of 2 a 64 by 48 label gets 128 by 96 pixels, which the ratio set next turns back
  // into 64 by 48 points.
  QPixmap scaled = picture.scaled(shown * ratio, Qt::KeepAspectRatio, Qt::SmoothTransformation);
  scaled.setDevicePixelRatio(ratio);
  label->setPixmap(scaled);
  label->setFixedSize(shown);
  label->setAlignment(Qt::AlignTop | Qt::AlignLeft);
  return label;
}

// The alerts on the screen as sheets, innermost last.
struct ShownAlertSheet {
  // Serves only as an identity to compare with; it is not dereferenced through this list.
  const NSWindow* parent;
  // Turns null by itself if the dialog is destroyed, which alertSheetOf checks before using it.
  QPointer<QDialog> dialog;
  int number;
};
std::vector<ShownAlertSheet>& shownAlertSheets() {
  static std::vector<ShownAlertSheet> shown;
  return shown;
}

// The dialog a person answers: the icon beside the message, informative text, accessory view,
// suppression box and the buttons (the first one on the right, as the platform places it).
NSModalResponse runDialog(NSAlert& alert, QWidget* parent, const NSWindow* sheetParent = nullptr) {
  QDialog dialog(parent);
  // Takes the sheet off the list however the function is left. Declared after the dialog, it is
  // destroyed first, so the entry goes while the dialog still exists. Removing the last entry is
  // right because nested sheets end in reverse order.
  struct Listed {
    bool on;
    ~Listed() {
      if (on) shownAlertSheets().pop_back();
    }
  } listed{sheetParent != nullptr};
  if (sheetParent) shownAlertSheets().push_back({sheetParent, &dialog, WindowServer::shared().nextNumber++});
  dialog.setWindowTitle(qs(alert.messageText));
  auto* outer = new QHBoxLayout(&dialog);
  if (QLabel* icon = iconLabel(alert, dialog)) {
    outer->addWidget(icon, 0, Qt::AlignTop);
    outer->addSpacing(12);
  }
  auto* layout = new QVBoxLayout();
  outer->addLayout(layout, 1);
  auto* message = new QLabel(qs(alert.messageText));
  QFont bold = message->font();
  bold.setBold(true);
  message->setFont(bold);
  message->setWordWrap(true);
  layout->addWidget(message);
  if (!alert.informativeText.empty()) {
    auto* info = new QLabel(qs(alert.informativeText));
    info->setWordWrap(true);
    layout->addWidget(info);
  }
  QWidget* accessory = alert.accessoryView ? alert.accessoryView->backing().widget.data() : nullptr;
  if (accessory) {
    CGRect f = alert.accessoryView->frame();
    // Holds the accessory at its frame's size, which the layout could otherwise squeeze.
    accessory->setMinimumSize(int(f.width()), int(f.height()));
    layout->addWidget(accessory);
  }
  QCheckBox* suppress = nullptr;
  if (alert.showsSuppressionButton) {
    suppress = new QCheckBox(qs(alert.suppressionButton()->title()));
    suppress->setChecked(alert.suppressionButton()->state() == NSControlStateValue::on);
    layout->addWidget(suppress);
  }
  auto* row = new QHBoxLayout();
  row->addStretch();
  auto buttons = alert.buttons();
  // The button is added to the alert itself, so it gets a tag like the others and a second run
  // finds it instead of adding another.
  if (buttons.empty()) buttons.push_back(alert.addButtonWithTitle("Tamam"));
  // Runs backwards so that the first button is added last and lands at the right end: "Save",
  // "Cancel" appear as Cancel, Save. The test comes before the decrement, so the unsigned index
  // does not wrap at zero.
  for (size_t i = buttons.size(); i-- > 0;) {
    auto* b = new QPushButton(qs(buttons[i]->title()));
    if (i == 0) b->setDefault(true);
    if (buttons[i]->hasDestructiveAction()) {
      QPalette palette = b->palette();
      const QColor red = toQColor(systemColor(graphics::SystemColor::systemRed));
      // Set for both groups so that the title stays red when the dialog is not the active window.
      for (auto group : {QPalette::Active, QPalette::Inactive}) palette.setColor(group, QPalette::ButtonText, red);
      b->setPalette(palette);
    }
    int code = NSAlertFirstButtonReturn + int(i);
    // The code is captured by value, one for each button; done() closes the dialog and makes
    // exec() return it.
    QObject::connect(b, &QPushButton::clicked, [&dialog, code] { dialog.done(code); });
    row->addWidget(b);
  }
  layout->addLayout(row);
  int code = dialog.exec();
  // Adding it to the layout made the accessory a child of the dialog, which deletes its children
  // when it goes out of scope below.
  if (accessory) accessory->setParent(nullptr);  // the view keeps its widget
  // Copied back whichever way the dialog was closed, so the box counts even after a cancel.
  if (suppress)
    alert.suppressionButton()->setState(suppress->isChecked() ? NSControlStateValue::on
                                                              : NSControlStateValue::off);
  // Closing the dialog without a button answers the cancelling one: the last, as Escape does.
  if (code < NSAlertFirstButtonReturn) code = NSAlertFirstButtonReturn + int(buttons.size()) - 1;
  // With three buttons, a dialog closed from its title bar yields NSAlertFirstButtonReturn + 2.
  return code;
}
}  // namespace

NSModalResponse NSAlert::runModal() {
  NSApplication::ModalDialogScope modal;
  // An answerer may handle only one kind of dialog, so the callback is tested as well as the
  // answerer.
  if (auto a = modalAnswerer(); a && a->alert) return a->alert(*this, nullptr);
  return runDialog(*this, nullptr);
}

void NSAlert::beginSheetModalForWindow(const std::shared_ptr<NSWindow>& window,
                                       std::function<void(NSModalResponse)> completion) {
  // Declared outside the block so that the modal scope has ended before the completion runs; the
  // completion can then open a dialog of its own without nesting in this one's scope.
  NSModalResponse code;
  {
    // Without a window to hang on, the sheet is an application-modal alert.
    std::optional<NSApplication::ModalDialogScope> modal;
    if (!window) modal.emplace();
    if (auto a = modalAnswerer(); a && a->alert)
      code = a->alert(*this, window);
    else
      code = runDialog(*this, window ? window->backing().widget.data() : nullptr, window.get());
  }
  if (completion) completion(code);
}

std::optional<AlertSheet> alertSheetOf(const NSWindow& window) {
  // Searched from the newest entry, so the innermost sheet of the window wins. An entry is listed
  // before its dialog is shown, hence the visibility test.
  for (auto it = shownAlertSheets().rbegin(); it != shownAlertSheets().rend(); ++it) {
    if (it->parent != &window || !it->dialog || !it->dialog->isVisible()) continue;
    const QRect g = it->dialog->geometry();
    return AlertSheet{it->number, flipScreenRect(CGRect(g.x(), g.y(), g.width(), g.height())),
                      ss(it->dialog->windowTitle())};
  }
  return std::nullopt;
}

// --- Open panels ------------------------------------------------------------------------------

std::shared_ptr<NSOpenPanel> NSOpenPanel::openPanel() {
  return std::shared_ptr<NSOpenPanel>(new NSOpenPanel());
}

// Takes the paths as a whole or not at all: urls_ is written only after each path has passed, and
// a refusal leaves it as it was. The checks run from the number of paths to kind and extension,
// and the caller's callbacks come last, seeing only paths that passed the rest.
bool NSOpenPanel::acceptChoice(const std::vector<std::string>& paths) {
  namespace fs = std::filesystem;
  lastValidationError.clear();
  if (paths.empty() || (paths.size() > 1 && !allowsMultipleSelection)) return false;
  for (auto& p : paths) {
    std::error_code ec;
    // The error code keeps this from throwing; a path that is missing or cannot be read counts as
    // a file here.
    bool dir = fs::is_directory(p, ec);
    if (dir ? !canChooseDirectories : !canChooseFiles) return false;
    if (!dir && !allowedFileTypes.empty()) {
      std::string ext = fs::path(p).extension().string();
      // "disk.ISO" gives ".ISO", then "iso"; "a.tar.gz" is judged by "gz" alone. A name without an
      // extension leaves an empty string, which no ordinary type matches.
      if (!ext.empty()) ext.erase(0, 1);
      // The cast is needed because tolower is undefined for negative values, which bytes of UTF-8
      // can be where char is signed.
      for (auto& c : ext) c = char(std::tolower(static_cast<unsigned char>(c)));
      bool ok = false;
      // Each type is copied, so lowering it leaves the caller's list untouched.
      for (auto t : allowedFileTypes) {
        for (auto& c : t) c = char(std::tolower(static_cast<unsigned char>(c)));
        if (t == ext) ok = true;
      }
      if (!ok) return false;
    }
    if (shouldEnableURL && !shouldEnableURL(p)) return false;
    if (validateURL && !validateURL(p, lastValidationError)) return false;
  }
  urls_ = paths;
  return true;
}

NSModalResponse NSOpenPanel::runModal() {
  NSApplication::ModalDialogScope modal;
  // Emptied first so that a cancelled run does not leave the choice of an earlier one. An
  // answerer's code is returned as it is, without a call to acceptChoice here.
  urls_.clear();
  if (auto a = modalAnswerer(); a && a->openPanel) return a->openPanel(*this);
  QFileDialog dialog(nullptr, qs(title.empty() ? message : title));
  dialog.setFileMode(canChooseDirectories && !canChooseFiles ? QFileDialog::Directory
                     : allowsMultipleSelection              ? QFileDialog::ExistingFiles
                                                            : QFileDialog::ExistingFile);
  // The toolkit's own dialog speaks English: its labels and buttons in the system's language.
  dialog.setLabelText(QFileDialog::LookIn, qs("Konum:"));
  dialog.setLabelText(QFileDialog::FileName, qs(canChooseDirectories && !canChooseFiles ? "Klasör:" : "Dosya adı:"));
  dialog.setLabelText(QFileDialog::FileType, qs("Dosya türü:"));
  dialog.setLabelText(QFileDialog::Accept, qs(!prompt.empty() ? prompt : "Aç"));
  dialog.setLabelText(QFileDialog::Reject, qs("Vazgeç"));
  if (directoryURL) dialog.setDirectory(qs(*directoryURL));
  if (!allowedFileTypes.empty()) {
    QStringList patterns;
    for (auto& t : allowedFileTypes) patterns << "*." + qs(t);
    // Types "iso" and "img" become "*.iso *.img", which Qt reads as one filter with two patterns.
    dialog.setNameFilter(patterns.join(' '));
  }
  // A refused choice brings the same dialog up again, so the loop ends only with an accepted
  // choice or a cancel.
  for (;;) {
    if (dialog.exec() != QDialog::Accepted) return NSModalResponseCancel;
    std::vector<std::string> chosen;
    for (auto& f : dialog.selectedFiles()) chosen.push_back(ss(f));
    if (acceptChoice(chosen)) return NSModalResponseOK;
  }
}

void NSOpenPanel::beginSheetModalForWindow(const std::shared_ptr<NSWindow>&,
                                           std::function<void(NSModalResponse)> completion) {
  // The window is not used: the panel runs as in runModal, and the completion follows on the
  // caller's stack.
  NSModalResponse code = runModal();
  if (completion) completion(code);
}

}  // namespace ui
