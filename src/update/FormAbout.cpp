/*
 * Builds the About dialog: a top band holding the application picture, a read-only memo with
 * AboutText, and a bottom band with a Close button. They are stacked with no outer margins, so the
 * bands reach the window edges. Escape closes the dialog from any control because every child's
 * key presses pass through eventFilter to FormKeyDown, while other keys go on to their target.
 */
#include "FormAbout.h"

#include "DialogParts.h"
#include "Icons.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

using namespace DialogParts;

TfrmAbout::TfrmAbout(QWidget* AParent) : QDialog(AParent)
{
    SetUpFixedDialog(*this, QStringLiteral("About"), 781, 302);

    _pnlTop = MakePanel(this, QStringLiteral("_pnlTop"), TEdge::Top);
    imgBanner = new QLabel(_pnlTop);
    imgBanner->setObjectName(QStringLiteral("imgBanner"));
    imgBanner->setFixedSize(32, 32);
    // The picture is drawn at 32 pixels to match the label's fixed size, so it is not scaled
    // again.
    imgBanner->setPixmap(QuarvelleIcons::ApplicationPixmap(32));
    auto* TopLayout = new QHBoxLayout(_pnlTop);
    TopLayout->setContentsMargins(8, 0, 8, 0);
    TopLayout->addWidget(imgBanner);
    TopLayout->addStretch();

    _mmoDescription = MakeMemo(this, QStringLiteral("_mmoDescription"), true);
    _mmoDescription->setPlainText(AboutText());

    _pnlBottom = MakePanel(this, QStringLiteral("_pnlBottom"), TEdge::Bottom);
    btnClose = new QPushButton(QuarvelleIcons::Icon(QStringLiteral("multiply-2-16")),
                               QStringLiteral("Close"), _pnlBottom);
    btnClose->setObjectName(QStringLiteral("btnClose"));
    btnClose->setFixedSize(116, 25);
    btnClose->setIconSize(QSize(16, 16));
    auto* BottomLayout = new QHBoxLayout(_pnlBottom);
    BottomLayout->setContentsMargins(12, 0, 12, 0);
    BottomLayout->addStretch();
    BottomLayout->addWidget(btnClose);

    auto* Layout = new QVBoxLayout(this);
    Layout->setContentsMargins(0, 0, 0, 0);
    Layout->setSpacing(0);
    Layout->addWidget(_pnlTop);
    auto* Middle = new QVBoxLayout;
    Middle->setContentsMargins(8, 8, 8, 8);
    Middle->addWidget(_mmoDescription);
    // Stretch 1 gives the memo all the height the bands leave: 302 minus two 41-pixel bands is
    // 220, and less the 8-pixel margins that leaves 204.
    Layout->addLayout(Middle, 1);
    Layout->addWidget(_pnlBottom);

    connect(btnClose, &QPushButton::clicked, this, &TfrmAbout::btnCloseClick);
    // This comes last so that every control above is already a child and gets the filter.
    InstallKeyPreview(*this);
}

TfrmAbout::~TfrmAbout() = default;

QString TfrmAbout::AboutText()
{
    const QStringList Lines = {
        QStringLiteral(
            "Quarvelle is a free desktop program that downloads official phone firmware "
            "straight from Microsoft's firmware repository server. It is made for mobile "
            "service centres that repair Nokia (Microsoft) phones. This version has been "
            "reworked and brings new features such as firmware validation and an "
            "accelerated download manager. It needs no separate runtime framework, and it "
            "is portable: there is nothing to install, just run it."),
        QString(),
        QStringLiteral("Release notes for version 4.1"),
        QStringLiteral("- Updated the routine to access the new firmware server"),
        QStringLiteral("- Fixed skin issuebroken in version 4.0"),
        QStringLiteral("- Other minor bug fixes"),
    };
    // The empty entry becomes a blank line between the description and the release notes.
    return Lines.join(QLatin1Char('\n'));
}

bool TfrmAbout::eventFilter(QObject* AWatched, QEvent* AEvent)
{
    // The type check makes the cast valid. Returning true consumes the press, so the focused
    // control never sees Escape.
    if (AEvent->type() == QEvent::KeyPress && FormKeyDown(*static_cast<QKeyEvent*>(AEvent)))
        return true;
    return QDialog::eventFilter(AWatched, AEvent);
}

bool TfrmAbout::FormKeyDown(const QKeyEvent& AEvent)
{
    if (AEvent.key() != Qt::Key_Escape)
        return false;
    close();
    return true;
}

void TfrmAbout::btnCloseClick()
{
    close();
}
