/*
 * Builds the pieces the small dialogs share. Each maker creates its widget with the given parent,
 * so the dialog deletes it, and returns it for the caller to place in a layout.
 */
#include "DialogParts.h"

#include <QDialog>
#include <QFont>
#include <QFrame>
#include <QPalette>
#include <QPlainTextEdit>

namespace DialogParts {

namespace {
constexpr int PanelHeight = 41;
}

void SetUpFixedDialog(QDialog& ADialog, const QString& ACaption, int AClientWidth,
                      int AClientHeight)
{
    ADialog.setWindowTitle(ACaption);
    // CustomizeWindowHint together with only the title and close hints leaves the window without
    // minimise or maximise buttons.
    ADialog.setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                           Qt::WindowCloseButtonHint | Qt::MSWindowsFixedSizeDialogHint);
    // A fixed size sets both the minimum and the maximum, so the user cannot resize the dialog.
    ADialog.setFixedSize(AClientWidth, AClientHeight);
    ADialog.setFont(QFont(QStringLiteral("Tahoma"), 8));
    ADialog.setSizeGripEnabled(false);
}

QFrame* MakePanel(QWidget* AParent, const QString& AName, TEdge AEdge)
{
    auto* Panel = new QFrame(AParent);
    Panel->setObjectName(AName);
    Panel->setFixedHeight(PanelHeight);
    // Only the band itself, not the controls on it.
    const QString Border =
        AEdge == TEdge::Top ? QStringLiteral("border-bottom") : QStringLiteral("border-top");
    // The selector matches only the frame with this object name. QLabel derives from QFrame, so a
    // plain QFrame rule would also give the band's labels a background and border.
    Panel->setStyleSheet(QStringLiteral("QFrame#") + AName +
                         QStringLiteral(" { background-color: #f3f5f8; ") + Border +
                         QStringLiteral(": 1px solid #d3d8df; }"));
    return Panel;
}

QPlainTextEdit* MakeMemo(QWidget* AParent, const QString& AName, bool AReadOnly)
{
    auto* Memo = new QPlainTextEdit(AParent);
    Memo->setObjectName(AName);
    Memo->setReadOnly(AReadOnly);
    Memo->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    Memo->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    QPalette Colours = Memo->palette();
    // Only the active and inactive groups are set. A disabled memo keeps the style's own colours.
    for (const QPalette::ColorGroup Group : {QPalette::Active, QPalette::Inactive}) {
        Colours.setColor(Group, QPalette::Base, Qt::white);
        Colours.setColor(Group, QPalette::Text, Qt::black);
    }
    Memo->setPalette(Colours);
    return Memo;
}

void InstallKeyPreview(QDialog& ADialog)
{
    // Only the dialog and the children that exist now are covered. A control created after this
    // call never reaches eventFilter.
    ADialog.installEventFilter(&ADialog);
    const QList<QWidget*> Children = ADialog.findChildren<QWidget*>();
    for (QWidget* Child : Children)
        Child->installEventFilter(&ADialog);
}

} // namespace DialogParts
