#pragma once

#include <QJsonObject>

class QWidget;

// A description of a window and its named controls, for checking the window
// as it is shown: the window's caption, position, size limits, title-bar
// buttons and font; each control's kind, parent, position within the parent,
// size, position on the screen, visibility, enabling and text; and the order
// in which the Tab key visits the controls.
QJsonObject DescribeWindow(const QWidget& Window);
