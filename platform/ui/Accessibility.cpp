/*
 * Answers what Qt's accessibility interfaces say about a view, and shapes those answers for the
 * layer's own widgets. A factory installed in Qt supplies interfaces for announcers, for widgets
 * given a role and for pop-up buttons; roles and announcements reach it as dynamic properties on
 * the widget. The accessibleText functions query the interfaces and copy the result out. Posting
 * an announcement stores its text on a hidden-sized child of the window and reports a name change.
 */
#include "platform/ui/Accessibility.h"

#include <QAccessible>
#include <QAccessibleInterface>
#include <QAccessibleWidget>
#include <QComboBox>
#include <QTableWidget>
#include <QToolButton>

#include "platform/ui/Backing.h"
#include "platform/ui/Controls.h"
#include "platform/ui/TableView.h"

namespace ui {

namespace {
constexpr const char* kRoleProperty = "keltoAccessibleRole";

// A role without a Qt counterpart becomes NoRole, which fromQt turns back into unknown.
QAccessible::Role toQt(NSAccessibilityRole role) {
  switch (role) {
    case NSAccessibilityRole::group: return QAccessible::Grouping;
    case NSAccessibilityRole::image: return QAccessible::Graphic;
    case NSAccessibilityRole::staticText: return QAccessible::StaticText;
    case NSAccessibilityRole::button: return QAccessible::Button;
    case NSAccessibilityRole::menuButton: return QAccessible::ButtonMenu;
    case NSAccessibilityRole::radioButton: return QAccessible::RadioButton;
    case NSAccessibilityRole::unknown: break;
  }
  return QAccessible::NoRole;
}

// Searches toQt backwards instead of keeping a second table, so the two directions cannot
// disagree. A new role must join this list too, or it reads as unknown; ComboBox, the pop-up's
// role, does so now.
NSAccessibilityRole fromQt(QAccessible::Role role) {
  for (auto r : {NSAccessibilityRole::group, NSAccessibilityRole::image, NSAccessibilityRole::staticText,
                 NSAccessibilityRole::button, NSAccessibilityRole::menuButton, NSAccessibilityRole::radioButton})
    if (toQt(r) == role) return r;
  return NSAccessibilityRole::unknown;
}

// The strings are copied, so the result does not depend on how long Qt keeps the interface.
std::optional<AccessibleText> read(QAccessibleInterface* iface) {
  if (!iface || !iface->isValid()) return std::nullopt;
  return AccessibleText{ss(iface->text(QAccessible::Name)), ss(iface->text(QAccessible::Description)),
                        fromQt(iface->role())};
}
}  // namespace

namespace {
// A pop-up button: named by its label when it has one, its value the chosen item.
class PopUpAccessible : public QAccessibleWidget {
 public:
  explicit PopUpAccessible(QComboBox* box) : QAccessibleWidget(box, QAccessible::ComboBox) {}
  QString text(QAccessible::Text t) const override {
    auto* box = static_cast<QComboBox*>(widget());
    // Without a label the chosen item serves as both name and value; with one, the name is the
    // label and the item remains readable as the value.
    if (t == QAccessible::Name && !box->accessibleName().isEmpty()) return box->accessibleName();
    if (t == QAccessible::Name || t == QAccessible::Value) return box->currentText();
    return QAccessibleWidget::text(t);
  }
};

constexpr const char* kAnnouncerName = "keltoAnnouncer";
constexpr const char* kAnnouncementProperty = "keltoAnnouncement";

// A window's announcer: static text named by the last announcement.
class AnnouncerAccessible : public QAccessibleWidget {
 public:
  explicit AnnouncerAccessible(QWidget* w) : QAccessibleWidget(w, QAccessible::StaticText) {}
  QString text(QAccessible::Text t) const override {
    if (t == QAccessible::Name) return widget()->property(kAnnouncementProperty).toString();
    return QAccessibleWidget::text(t);
  }
};

// Qt asks with the object's own class name first and then with those of its base classes, until a
// factory answers. Returning null therefore leaves the object to a later question or to Qt's own
// interfaces.
QAccessibleInterface* layerInterface(const QString& className, QObject* object) {
  if (object->objectName() == QLatin1String(kAnnouncerName) && object->isWidgetType() &&
      className == QLatin1String(object->metaObject()->className()))
    return new AnnouncerAccessible(static_cast<QWidget*>(object));
  // A view given a role of its own (asked for its most derived class only).
  auto* widget = qobject_cast<QWidget*>(object);
  if (widget && className == QLatin1String(widget->metaObject()->className())) {
    bool ok = false;
    // A widget without the property yields an invalid variant, so ok stays false and the widget is
    // not taken for one with role 0.
    int role = widget->property(kRoleProperty).toInt(&ok);
    if (ok && role != int(NSAccessibilityRole::unknown))
      return new QAccessibleWidget(widget, toQt(NSAccessibilityRole(role)));
  }
  auto* box = qobject_cast<QComboBox*>(object);
  // Compared with the base name, so subclasses of QComboBox get here as well, once the question
  // about their own class has gone unanswered.
  if (box && className == QLatin1String("QComboBox") && box->property("keltoControl").toBool())
    return new PopUpAccessible(box);
  return nullptr;
}
}  // namespace

// Must run before Qt makes an interface for a widget concerned, since Qt keeps the interface it
// has made and does not ask again.
void installAccessibleFactories() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  QAccessible::installFactory(layerInterface);
}

// The role is an NSAccessibilityRole as a number; passing unknown takes the widget out of the role
// branch of layerInterface.
void setWidgetAccessibleRole(QWidget* widget, int role) {
  installAccessibleFactories();
  widget->setProperty(kRoleProperty, role);
  // An interface made before keeps the old role: the next question makes a new one.
  if (QAccessibleInterface* old = QAccessible::queryAccessibleInterface(widget))
    QAccessible::deleteAccessibleInterface(QAccessible::uniqueId(old));
}

std::optional<AccessibleText> accessibleText(NSView& view) {
  QWidget* w = view.backing().widget;
  if (!w) return std::nullopt;
  return read(QAccessible::queryAccessibleInterface(w));
}

std::optional<AccessibleText> accessibleText(NSSegmentedControl& control, int segment) {
  QWidget* w = control.backing().widget;
  if (!w || segment < 0 || segment >= control.segmentCount()) return std::nullopt;
  // The segment number is used as an index into the tool buttons, so they must be created in
  // segment order and no other tool button may sit inside the control.
  auto buttons = w->findChildren<QToolButton*>();
  if (segment >= buttons.size()) return std::nullopt;
  return read(QAccessible::queryAccessibleInterface(buttons[segment]));
}

std::optional<AccessibleText> accessibleText(NSTableView& table, int row, int column) {
  // The cast gives null for a missing widget and for one of another kind, so one test covers both.
  auto* w = qobject_cast<QTableWidget*>(table.backing().widget.data());
  if (!w || row < 0 || column < 0 || row >= w->rowCount() || column >= w->columnCount()) return std::nullopt;
  QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(w);
  if (!iface || !iface->tableInterface()) return std::nullopt;
  return read(iface->tableInterface()->cellAt(row, column));
}

namespace NSAccessibility {

namespace {
std::vector<Posted>& record() {
  static std::vector<Posted> list;
  return list;
}

// The element of a window that speaks announcements: an empty widget of no size, made on
// first use, so it draws nothing and takes no clicks.
QWidget* announcerOf(QWidget* window) {
  // Looked up by name each time rather than remembered: the window owns its announcer, and no
  // pointer to it can outlive the window.
  if (auto* existing = window->findChild<QWidget*>(QLatin1String(kAnnouncerName), Qt::FindDirectChildrenOnly))
    return existing;
  installAccessibleFactories();
  auto* w = new QWidget(window);
  w->setObjectName(QLatin1String(kAnnouncerName));
  w->setAttribute(Qt::WA_TransparentForMouseEvents);
  w->setFocusPolicy(Qt::NoFocus);
  w->setGeometry(0, 0, 0, 0);
  // A child added to a window already on screen stays hidden until shown, and a hidden element
  // would be reported as invisible.
  w->show();
  return w;
}
}  // namespace

void post(NSView& element, Notification notification, const UserInfo& userInfo) {
  // Recorded before the checks, so a post with an empty text or from a view without a widget still
  // shows up in posted(). The priority goes no further than this record.
  record().push_back({notification, userInfo});
  if (notification != Notification::announcementRequested || userInfo.announcement.empty()) return;
  QWidget* w = element.backing().widget;
  if (!w) return;
  QWidget* announcer = announcerOf(w->window());
  // Set before the event is sent, because a listener may ask for the name while handling it.
  announcer->setProperty(kAnnouncementProperty, qs(userInfo.announcement));
  QAccessibleEvent event(announcer, QAccessible::NameChanged);
  QAccessible::updateAccessibility(&event);
}

std::vector<Posted> posted() { return record(); }
void clearPosted() { record().clear(); }

}  // namespace NSAccessibility

}  // namespace ui
