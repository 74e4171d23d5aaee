/*
 * Describes a window and its named child widgets as one JSON object. DescribeWindow records the
 * window's own properties, then hands each widget that IsControl accepts to DescribeControl and
 * files the result under the widget's object name. The tab order comes from a separate walk along
 * the focus chain with the same name filter. The widgets are only read, not changed.
 */
#include "app/WindowGeometry.h"

#include <QAbstractButton>
#include <QComboBox>
#include <QFontInfo>
#include <QGroupBox>
#include <QJsonArray>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QWidget>

namespace {

QJsonArray Rect(const QRect& R)
{
    return QJsonArray{R.x(), R.y(), R.width(), R.height()};
}

// Qt names some of its inner widgets with a "qt_" prefix, such as the viewport of a scroll area.
// Unnamed widgets are left out too, since the name is the key in the result.
bool IsControl(const QWidget* Widget)
{
    const QString Name = Widget->objectName();
    return !Name.isEmpty() && !Name.startsWith(QLatin1String("qt_"));
}

QJsonObject DescribeControl(const QWidget& Window, const QWidget* Widget)
{
    QJsonObject Control;
    Control[QStringLiteral("class")] = QString::fromLatin1(Widget->metaObject()->className());
    Control[QStringLiteral("parent")] =
        Widget->parentWidget() != nullptr ? Widget->parentWidget()->objectName() : QString();
    Control[QStringLiteral("geometry")] = Rect(Widget->geometry());
    // "geometry" is relative to the parent; this one is in screen coordinates, so controls with
    // different parents can be compared.
    Control[QStringLiteral("global")] = Rect(QRect(Widget->mapToGlobal(QPoint(0, 0)), Widget->size()));
    // Tells whether the control would show once the window does, so a window that is still hidden
    // can be described as well.
    Control[QStringLiteral("visible")] = Widget->isVisibleTo(&Window);
    Control[QStringLiteral("enabled")] = Widget->isEnabled();
    Control[QStringLiteral("tabStop")] = (Widget->focusPolicy() & Qt::TabFocus) != 0;
    // QFontInfo gives the font really in use. The pixel size of the QFont itself is -1 when the
    // font was set in points.
    QFontInfo Font(Widget->font());
    Control[QStringLiteral("fontPixelSize")] = Font.pixelSize();
    // A widget of none of these classes keeps just the common fields above.
    if (const auto* Button = qobject_cast<const QAbstractButton*>(Widget)) {
        Control[QStringLiteral("text")] = Button->text();
        if (Button->isCheckable())
            Control[QStringLiteral("checked")] = Button->isChecked();
    } else if (const auto* Label = qobject_cast<const QLabel*>(Widget)) {
        Control[QStringLiteral("text")] = Label->text();
        Control[QStringLiteral("color")] = Label->palette().color(QPalette::WindowText).name();
    } else if (const auto* Group = qobject_cast<const QGroupBox*>(Widget)) {
        Control[QStringLiteral("text")] = Group->title();
    } else if (const auto* Edit = qobject_cast<const QLineEdit*>(Widget)) {
        Control[QStringLiteral("text")] = Edit->text();
    } else if (const auto* Memo = qobject_cast<const QPlainTextEdit*>(Widget)) {
        Control[QStringLiteral("text")] = Memo->toPlainText();
    } else if (const auto* Combo = qobject_cast<const QComboBox*>(Widget)) {
        Control[QStringLiteral("count")] = Combo->count();
        // This is -1 while nothing is selected.
        Control[QStringLiteral("currentIndex")] = Combo->currentIndex();
        Control[QStringLiteral("editable")] = Combo->isEditable();
    } else if (const auto* Bar = qobject_cast<const QProgressBar*>(Widget)) {
        Control[QStringLiteral("text")] = Bar->text();
        Control[QStringLiteral("minimum")] = Bar->minimum();
        Control[QStringLiteral("maximum")] = Bar->maximum();
        Control[QStringLiteral("value")] = Bar->value();
    }
    return Control;
}

}  // namespace

QJsonObject DescribeWindow(const QWidget& Window)
{
    QJsonObject Result;
    Result[QStringLiteral("title")] = Window.windowTitle();
    Result[QStringLiteral("geometry")] = Rect(Window.geometry());
    Result[QStringLiteral("frameGeometry")] = Rect(Window.frameGeometry());
    Result[QStringLiteral("minimumSize")] = QJsonArray{Window.minimumWidth(), Window.minimumHeight()};
    Result[QStringLiteral("maximumSize")] = QJsonArray{Window.maximumWidth(), Window.maximumHeight()};
    const Qt::WindowFlags Flags = Window.windowFlags();
    Result[QStringLiteral("minimizeButton")] = Flags.testFlag(Qt::WindowMinimizeButtonHint);
    Result[QStringLiteral("maximizeButton")] = Flags.testFlag(Qt::WindowMaximizeButtonHint);
    Result[QStringLiteral("closeButton")] = Flags.testFlag(Qt::WindowCloseButtonHint);
    const QFontInfo Font(Window.font());
    Result[QStringLiteral("font")] =
        QJsonObject{{QStringLiteral("family"), Font.family()}, {QStringLiteral("pixelSize"), Font.pixelSize()}};
    Result[QStringLiteral("background")] = Window.palette().color(Window.backgroundRole()).name();

    QJsonObject Controls;
    // The search goes through all levels, so controls inside group boxes are found too. The result
    // is flat: object names must be unique, or a later widget replaces an earlier one.
    for (const QWidget* Widget : Window.findChildren<QWidget*>()) {
        if (IsControl(Widget))
            Controls[Widget->objectName()] = DescribeControl(Window, Widget);
    }
    Result[QStringLiteral("controls")] = Controls;

    // The focus chain, from the window round to it again.
    QJsonArray TabOrder;
    const QWidget* Widget = Window.nextInFocusChain();
    // The chain is a ring that normally leads back to the window; Guard ends the walk after 1000
    // steps if it does not.
    for (int Guard = 0; Widget != nullptr && Widget != &Window && Guard < 1000; ++Guard) {
        // Skipped widgets still have to be stepped over, as the chain runs through them to the
        // next control.
        if (IsControl(Widget) && Window.isAncestorOf(Widget))
            TabOrder.append(Widget->objectName());
        Widget = Widget->nextInFocusChain();
    }
    Result[QStringLiteral("tabOrder")] = TabOrder;
    return Result;
}
