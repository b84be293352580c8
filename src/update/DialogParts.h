#pragma once

#include <QString>

class QDialog;
class QFrame;
class QPlainTextEdit;
class QWidget;

// The look the small dialogs share: a band at the top and at the bottom, a
// white memo between them, the dialog font, and Escape handled by the window
// before any of its controls.
namespace DialogParts {

enum class TEdge
{
    Top,
    Bottom
};

// Tahoma at 8 points, a fixed client size and only a close box.
void SetUpFixedDialog(QDialog& ADialog, const QString& ACaption, int AClientWidth,
                      int AClientHeight);
// A band of 41 pixels at the top or the bottom of the window.
QFrame* MakePanel(QWidget* AParent, const QString& AName, TEdge AEdge);
// White page, black text, a vertical scroll bar that is always there.
QPlainTextEdit* MakeMemo(QWidget* AParent, const QString& AName, bool AReadOnly);
// Routes key presses of the dialog and all its controls through the dialog's
// eventFilter first. Call once every control exists.
void InstallKeyPreview(QDialog& ADialog);

} // namespace DialogParts
