#include "FormUpdateAvailable.h"

#include "DialogParts.h"
#include "Icons.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QShowEvent>
#include <QUrl>
#include <QVBoxLayout>

using namespace DialogParts;

namespace {

// Only a web address may go to the shell: the link comes from the network and must
// never make the shell run or open anything local. The document is written by hand, so
// blanks around the link and inside it are taken, as a browser takes them; the scheme
// and the host are what is insisted on. Anything else gives an empty address.
QUrl WebAddressOf(const QString& ALink)
{
    const QUrl Url(ALink.trimmed(), QUrl::TolerantMode);
    if (!Url.isValid() || Url.isRelative() || Url.host().isEmpty())
        return {};
    const QString Scheme = Url.scheme().toLower();
    if (Scheme != QLatin1String("http") && Scheme != QLatin1String("https"))
        return {};
    return Url;
}

} // namespace

TfrmUpdate::TfrmUpdate(TUiServices& AUi, QWidget* AParent) : QDialog(AParent), FUi(AUi)
{
    SetUpFixedDialog(*this, QStringLiteral("Update Available"), 730, 272);

    pnlTop = MakePanel(this, QStringLiteral("pnlTop"), TEdge::Top);
    lblMessage = new QLabel(
        QStringLiteral(
            "A new version of Quarvelle is available for download. Would you like to update?"),
        pnlTop);
    lblMessage->setObjectName(QStringLiteral("lblMessage"));
    auto* TopLayout = new QHBoxLayout(pnlTop);
    TopLayout->setContentsMargins(12, 0, 12, 0);
    TopLayout->addWidget(lblMessage);

    mmoReleaseNotes = MakeMemo(this, QStringLiteral("mmoReleaseNotes"), false);

    pnlBottom = MakePanel(this, QStringLiteral("pnlBottom"), TEdge::Bottom);
    btnUpdate = new QPushButton(QuarvelleIcons::Icon(QStringLiteral("checkmark-16")),
                                QStringLiteral("Update"), pnlBottom);
    btnUpdate->setObjectName(QStringLiteral("btnUpdate"));
    btnCancel = new QPushButton(QuarvelleIcons::Icon(QStringLiteral("multiply-2-16")),
                                QStringLiteral("Cancel"), pnlBottom);
    btnCancel->setObjectName(QStringLiteral("btnCancel"));
    for (QPushButton* Button : {btnUpdate, btnCancel}) {
        Button->setFixedSize(98, 25);
        Button->setIconSize(QSize(16, 16));
        Button->setAutoDefault(false);
    }
    auto* BottomLayout = new QHBoxLayout(pnlBottom);
    BottomLayout->setContentsMargins(12, 0, 12, 0);
    BottomLayout->setSpacing(8);
    BottomLayout->addStretch();
    BottomLayout->addWidget(btnUpdate);
    BottomLayout->addWidget(btnCancel);

    auto* Layout = new QVBoxLayout(this);
    Layout->setContentsMargins(0, 0, 0, 0);
    Layout->setSpacing(0);
    Layout->addWidget(pnlTop);
    auto* Middle = new QVBoxLayout;
    Middle->setContentsMargins(8, 8, 8, 8);
    Middle->addWidget(mmoReleaseNotes);
    Layout->addLayout(Middle, 1);
    Layout->addWidget(pnlBottom);

    connect(btnUpdate, &QPushButton::clicked, this, &TfrmUpdate::btnUpdateClick);
    connect(btnCancel, &QPushButton::clicked, this, &TfrmUpdate::btnCancelClick);
    InstallKeyPreview(*this);
}

TfrmUpdate::~TfrmUpdate() = default;

void TfrmUpdate::showEvent(QShowEvent* AEvent)
{
    QDialog::showEvent(AEvent);
    // Fill once: a window restored by the desktop is shown again.
    if (!FFilled) {
        FFilled = true;
        FormShow();
    }
}

void TfrmUpdate::FormShow()
{
    mmoReleaseNotes->appendPlainText(QStringLiteral("Available Version: ") + FAvailableVersion);
    mmoReleaseNotes->appendPlainText(QStringLiteral("Release Date: ") + FReleaseDate);
    mmoReleaseNotes->appendPlainText(QStringLiteral("File Size: ") + FFileSize);
    mmoReleaseNotes->appendPlainText(QStringLiteral("Download Link: ") + FDownloadLink);
    mmoReleaseNotes->appendPlainText(QString());
    mmoReleaseNotes->appendPlainText(QStringLiteral("Release Notes:"));
    for (const QString& Note : std::as_const(FReleaseNotes))
        mmoReleaseNotes->appendPlainText(Note);
    mmoReleaseNotes->moveCursor(QTextCursor::Start);
    btnUpdate->setFocus();
}

bool TfrmUpdate::eventFilter(QObject* AWatched, QEvent* AEvent)
{
    if (AEvent->type() == QEvent::KeyPress && FormKeyDown(*static_cast<QKeyEvent*>(AEvent)))
        return true;
    return QDialog::eventFilter(AWatched, AEvent);
}

bool TfrmUpdate::FormKeyDown(const QKeyEvent& AEvent)
{
    if (AEvent.key() != Qt::Key_Escape)
        return false;
    close();
    return true;
}

void TfrmUpdate::btnUpdateClick()
{
    const QUrl Url = WebAddressOf(FDownloadLink);
    if (Url.isEmpty())
        return;
    // What was checked is what the shell gets. Whether it could open it is not reported.
    FUi.ShellOpen(Url.toString(QUrl::FullyEncoded));
}

void TfrmUpdate::btnCancelClick()
{
    close();
}
