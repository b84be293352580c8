/*
 * Builds and runs the main window of a firmware search tool. BuildControls creates the widgets at
 * fixed design positions and wires their signals; FormCreate then restores the window size and
 * download folder from an INI file and starts an update check. A search is a chain of three
 * self-freeing worker threads: the firmware list, then the packing list at the address that list
 * gave, then the product picture. Each finishing handler starts the next step, and failures return
 * the controls to idle. FDownloadList holds one download per list row in the same order, and
 * FormDestroy writes the settings back.
 */
#include "FormMain.h"

#include "CheckUpdates.h"
#include "FetchFirmwares.h"
#include "FetchVPL.h"
#include "FormAbout.h"
#include "FormFirmwareValidation.h"
#include "FormUpdateAvailable.h"
#include "HttpClient.h"
#include "Icons.h"
#include "IniFile.h"
#include "ProductModel.h"
#include "QuarvelleUtils.h"

#include <QApplication>
#include <QCoreApplication>
#include <QCursor>
#include <QDir>
#include <QFileInfo>
#include <QFontDatabase>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLineEdit>
#include <QMenu>
#include <QPainter>
#include <QPushButton>
#include <QResizeEvent>
#include <QScreen>
#include <QStatusBar>
#include <QStyleFactory>
#include <QStyleOptionFrame>
#include <QToolButton>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <QValidator>

#include <exception>

namespace {

// Smallest window size, in pixels. FormCreate also uses these as the lower bounds, and as the room
// assumed when no screen is known, when a stored size is restored.
constexpr int MinWidth = 1050;
constexpr int MinHeight = 620;

// Typed letters appear in upper case, as the repository expects them.
class TUpperCaseValidator final : public QValidator
{
public:
    using QValidator::QValidator;
    // Upper-cases the whole text in place on every edit and never rejects input, so any keystroke
    // is kept, only in capitals. The cursor position is not used.
    State validate(QString& AInput, int&) const override
    {
        AInput = AInput.toUpper();
        return Acceptable;
    }
};

// Leading and trailing blanks and control characters go.
QString TrimControls(const QString& AText)
{
    // Any UTF-16 unit at or below 0x20 counts as blank, so spaces, tabs, line ends and NUL are
    // removed from both ends but kept inside. For example, " \tAB C\n" gives "AB C". All-blank
    // text leaves First past Last, so mid gets length 0 and the result is empty.
    qsizetype First = 0;
    qsizetype Last = AText.size() - 1;
    while (First <= Last && AText.at(First).unicode() <= 0x20)
        ++First;
    while (Last >= First && AText.at(Last).unicode() <= 0x20)
        --Last;
    return AText.mid(First, Last - First + 1);
}

// Returns the text from the last dot on, dot included: "a.tar.vpl" gives ".vpl" and a name without
// a dot gives an empty string. Callers compare the result case-sensitively.
QString ExtensionOf(const QString& AFilename)
{
    const qsizetype Dot = AFilename.lastIndexOf(QLatin1Char('.'));
    return Dot < 0 ? QString() : AFilename.mid(Dot);
}

// The width at which an edit field shows its whole hint; the same sums as the field's
// own painting: style frame, text margins, its 2-pixel inner margins and the bearings.
int WidthForHint(const QLineEdit* AEdit)
{
    // Fills the same frame option the line edit paints with, so the contents rect the style
    // returns matches the field's own. The widget width minus that rect's width is then the frame
    // and padding the style takes.
    QStyleOptionFrame Option;
    Option.initFrom(AEdit);
    Option.rect = AEdit->rect();
    Option.lineWidth = AEdit->hasFrame() ? AEdit->style()->pixelMetric(QStyle::PM_DefaultFrameWidth,
                                                                       &Option, AEdit)
                                         : 0;
    Option.midLineWidth = 0;
    Option.state |= QStyle::State_Sunken;
    Option.features = QStyleOptionFrame::None;
    const QRect Contents =
        AEdit->style()->subElementRect(QStyle::SE_LineEditContents, &Option, AEdit);
    const QMargins Text = AEdit->textMargins();
    const QFontMetrics Metrics = AEdit->fontMetrics();
    // Only glyphs that reach past their advance (negative bearings) add room, each side clamped at
    // zero.
    const int Bearings = qMax(0, -Metrics.minLeftBearing()) + qMax(0, -Metrics.minRightBearing());
    // Worked example: a 130-pixel field whose contents rect is 126 wide, with no text margins, no
    // overhang and a 140-pixel hint, needs 4 + 0 + 4 + 0 + 140 = 148 pixels.
    return AEdit->width() - Contents.width() + Text.left() + Text.right() + 2 * 2 + Bearings +
           Metrics.horizontalAdvance(AEdit->placeholderText());
}

// Creates a named child label at an absolute position and sizes it to its caption. Value labels
// are made with an empty caption, so they must be resized again once their text is set, as the
// fetch handlers do with adjustSize.
QLabel* MakeLabel(QWidget* AParent, const char* AName, const QString& ACaption, int ALeft, int ATop,
                  bool ABold = false)
{
    auto* Label = new QLabel(ACaption, AParent);
    Label->setObjectName(QLatin1String(AName));
    if (ABold) {
        QFont F = Label->font();
        F.setBold(true);
        Label->setFont(F);
    }
    Label->move(ALeft, ATop);
    Label->adjustSize();
    return Label;
}

} // namespace

// ---- look ------------------------------------------------------------------------

QFont ApplicationFont()
{
    // Tahoma when installed, otherwise the platform's general font; either way at 8 points, the
    // size the fixed positions below are laid out for.
    QFont Font;
    if (QFontDatabase::hasFamily(QStringLiteral("Tahoma")))
        Font = QFont(QStringLiteral("Tahoma"));
    else
        Font = QFontDatabase::systemFont(QFontDatabase::GeneralFont);
    Font.setPointSize(8);
    return Font;
}

void ApplyApplicationLook()
{
    // Fusion paints with the application palette, so the colours set below take effect on its
    // widgets.
    QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
    QPalette P;
    P.setColor(QPalette::Window, QColor(240, 242, 245));
    P.setColor(QPalette::WindowText, QColor(25, 30, 38));
    P.setColor(QPalette::Base, Qt::white);
    P.setColor(QPalette::AlternateBase, QColor(246, 248, 251));
    P.setColor(QPalette::Text, Qt::black);
    P.setColor(QPalette::Button, QColor(248, 249, 251));
    P.setColor(QPalette::ButtonText, QColor(25, 30, 38));
    P.setColor(QPalette::Highlight, QColor(48, 120, 210));
    P.setColor(QPalette::HighlightedText, Qt::white);
    P.setColor(QPalette::ToolTipBase, QColor(255, 255, 225));
    P.setColor(QPalette::ToolTipText, Qt::black);
    P.setColor(QPalette::PlaceholderText, QColor(150, 155, 165));
    // Disabled text, button text and window text share the placeholder grey, so the controls that
    // SetSearchBusy turns off read as greyed.
    P.setColor(QPalette::Disabled, QPalette::Text, QColor(150, 155, 165));
    P.setColor(QPalette::Disabled, QPalette::ButtonText, QColor(150, 155, 165));
    P.setColor(QPalette::Disabled, QPalette::WindowText, QColor(150, 155, 165));
    QApplication::setPalette(P);
    QApplication::setFont(ApplicationFont());
    QApplication::setWindowIcon(QuarvelleIcons::ApplicationIcon());
}

bool FinishPendingWork(int ATimeoutMs)
{
    // HTTP transfers are aborted before the wait, so a worker inside a request is not left to
    // finish it while the timeout runs. The result is whatever the wait on all workers reports.
    THttpClient::AbortAll();
    return TWorkerThread::AbortAllAndWait(ATimeoutMs);
}

// ---- small widgets ---------------------------------------------------------------

TLoadingImage::TLoadingImage(QWidget* AParent) : QWidget(AParent)
{
    // A fixed 24×24 size keeps the spinner from changing its panel's layout.
    setFixedSize(24, 24);
    FTimer.setInterval(100);
    // Each tick moves the lead spoke one of 12 places; at the 100 ms default one full turn takes
    // 1.2 s.
    connect(&FTimer, &QTimer::timeout, this, [this] {
        FStep = (FStep + 1) % 12;
        update();
    });
}

void TLoadingImage::SetAnimationSpeed(int APercent)
{
    // APercent scales the rate against 100. For example, 200 gives 100*100/200 = 50 ms per step.
    // Zero or a negative value is taken as 1 (10000 ms), and anything above 1000 is held at the 10
    // ms floor.
    FTimer.setInterval(qMax(10, 100 * 100 / qMax(1, APercent)));
}

void TLoadingImage::StartAnimation()
{
    FTimer.start();
}

void TLoadingImage::paintEvent(QPaintEvent*)
{
    QPainter P(this);
    P.setRenderHint(QPainter::Antialiasing);
    P.translate(width() / 2.0, height() / 2.0);
    for (int I = 0; I < 12; ++I) {
        // The spoke at FStep has age 0 and is fully opaque; each spoke behind it loses 18 alpha,
        // so the oldest (age 11) has 255 - 198 = 57.
        const int Age = (FStep - I + 12) % 12;
        QColor C(48, 120, 210);
        C.setAlpha(255 - Age * 18);
        P.setPen(QPen(C, 2.4, Qt::SolidLine, Qt::RoundCap));
        P.save();
        // 30° per spoke spreads the 12 spokes over the full circle, each drawn from radius 5 to 10
        // around the centre.
        P.rotate(I * 30.0);
        P.drawLine(QPointF(0, -5), QPointF(0, -10));
        P.restore();
    }
}

// ---- the window ------------------------------------------------------------------

TfrmMain::TfrmMain(const TEndpoints& AEndpoints, TUiServices& AUi, QWidget* AParent)
    : QMainWindow(AParent), FEndpoints(AEndpoints), FUi(AUi)
{
    setObjectName(QStringLiteral("frmMain"));
    // The widgets must exist before FormCreate, which resizes the window and clears labels they
    // hold.
    BuildControls();
    FormCreate();
}

TfrmMain::~TfrmMain()
{
    // Saving here reads the window's final size and the download folder as they stand when the
    // window is destroyed.
    FormDestroy();
}

QString TfrmMain::SettingsFileName()
{
    // May throw when no application-data folder is found; both callers catch std::exception and
    // then carry on without settings.
    return TQuarvelleUtils::GetAppDataFolder() + QStringLiteral("/Quarvelle/Settings.ini");
}

void TfrmMain::BuildControls()
{
    setWindowTitle(QStringLiteral("Quarvelle v4.1"));
    setMinimumSize(MinWidth, MinHeight);
    setFont(ApplicationFont());

    auto* Central = new QWidget(this);
    Central->setObjectName(QStringLiteral("Central"));
    setCentralWidget(Central);
    auto* Outer = new QVBoxLayout(Central);
    Outer->setContentsMargins(0, 0, 0, 0);
    Outer->setSpacing(0);

    // Top panel: the search fields, at the design's positions.
    pnlTop = new QWidget(Central);
    pnlTop->setObjectName(QStringLiteral("pnlTop"));
    pnlTop->setFixedHeight(45);
    lblEnterProductCode =
        MakeLabel(pnlTop, "lblEnterProductCode", QStringLiteral("Enter product type"), 10, 15);
    edtType = new QLineEdit(pnlTop);
    edtType->setObjectName(QStringLiteral("edtType"));
    // These are the design's positions; LayoutAnchored later recomputes the row from the same
    // numbers.
    edtType->setGeometry(109, 12, 130, 21);
    edtType->setPlaceholderText(QStringLiteral("RM-495"));
    // The validator is a child of the field, so Qt frees it together with the field.
    edtType->setValidator(new TUpperCaseValidator(edtType));
    edtProductCode = new QLineEdit(pnlTop);
    edtProductCode->setObjectName(QStringLiteral("edtProductCode"));
    edtProductCode->setGeometry(245, 12, 130, 21);
    edtProductCode->setPlaceholderText(QStringLiteral("product code [optional]"));
    edtProductCode->setMaxLength(15);
    edtProductCode->setValidator(new TUpperCaseValidator(edtProductCode));
    btnSearch = new QPushButton(QuarvelleIcons::Icon(QStringLiteral("search-3-16")),
                                QStringLiteral("Search"), pnlTop);
    btnSearch->setObjectName(QStringLiteral("btnSearch"));
    btnSearch->setGeometry(389, 10, 107, 25);
    imgLoading = new TLoadingImage(pnlTop);
    imgLoading->setObjectName(QStringLiteral("imgLoading"));
    imgLoading->move(518, 11);
    imgLoading->hide();
    btnOptions = new QToolButton(pnlTop);
    btnOptions->setObjectName(QStringLiteral("btnOptions"));
    btnOptions->setAutoRaise(true);
    btnOptions->setIcon(QuarvelleIcons::Icon(QStringLiteral("list-view-16")));
    btnOptions->setToolTip(QStringLiteral("Options"));
    btnOptions->setGeometry(1000, 9, 30, 26);
    // A right click then emits customContextMenuRequested, which is wired below to the same
    // handler as a left click.
    btnOptions->setContextMenuPolicy(Qt::CustomContextMenu);
    setTabOrder(edtType, edtProductCode);
    setTabOrder(edtProductCode, btnSearch);
    Outer->addWidget(pnlTop);

    auto* Middle = new QVBoxLayout;
    Middle->setContentsMargins(4, 0, 4, 0);
    Middle->setSpacing(4);
    // Stretch factor 1 gives the middle band all extra height, so the top and bottom panels keep
    // their fixed heights.
    Outer->addLayout(Middle, 1);

    lvFirmwares = new QTreeWidget(Central);
    lvFirmwares->setObjectName(QStringLiteral("lvFirmwares"));
    lvFirmwares->setRootIsDecorated(false);
    lvFirmwares->setUniformRowHeights(true);
    lvFirmwares->setSelectionBehavior(QAbstractItemView::SelectRows);
    lvFirmwares->setEditTriggers(QAbstractItemView::NoEditTriggers);
    lvFirmwares->setAlternatingRowColors(true);
    lvFirmwares->setIconSize(QSize(16, 16));
    // A long name keeps its end in sight: "x.ffu" and "x.ffu.sha" must not look alike.
    lvFirmwares->setTextElideMode(Qt::ElideMiddle);
    lvFirmwares->setHeaderLabels({QStringLiteral("Filename"), QStringLiteral("File size"),
                                  QStringLiteral("Flash file type"), QStringLiteral("Mandatory"),
                                  QStringLiteral("Download  status"), QStringLiteral("Checksum")});
    // Six widths for the six header labels above; the loop relies on both having exactly six.
    const int Widths[] = {320, 100, 232, 100, 150, 100};
    for (int I = 0; I < 6; ++I)
        lvFirmwares->setColumnWidth(I, Widths[I]);
    lvFirmwares->header()->setSectionsClickable(false);
    lvFirmwares->header()->setStretchLastSection(false);
    lvFirmwares->setContextMenuPolicy(Qt::CustomContextMenu);
    Middle->addWidget(lvFirmwares, 1);

    grpInformation = new QGroupBox(QStringLiteral("Firmware Information"), Central);
    grpInformation->setObjectName(QStringLiteral("grpInformation"));
    grpInformation->setFixedHeight(151);
    imgModel = new QLabel(grpInformation);
    imgModel->setObjectName(QStringLiteral("imgModel"));
    imgModel->setScaledContents(true);
    lbl_ProductType =
        MakeLabel(grpInformation, "lbl_ProductType", QStringLiteral("Product Type:"), 162, 31);
    lblModel = MakeLabel(grpInformation, "lblModel", QString(), 236, 31, true);
    lbl_Platform = MakeLabel(grpInformation, "lbl_Platform", QStringLiteral("Platform:"), 362, 31);
    lblPlatform = MakeLabel(grpInformation, "lblPlatform", QString(), 412, 31, true);
    lbl_ProductCode =
        MakeLabel(grpInformation, "lbl_ProductCode", QStringLiteral("Product Code:"), 605, 31);
    lblProductCode = MakeLabel(grpInformation, "lblProductCode", QString(), 679, 31, true);
    lblTypeDesignator = MakeLabel(grpInformation, "lblTypeDesignator",
                                  QStringLiteral("Variant Description:"), 162, 50);
    lblPackageRevision = MakeLabel(grpInformation, "lblPackageRevision",
                                   QStringLiteral("Package Revision:"), 162, 70);
    lblPackageSubRevision = MakeLabel(grpInformation, "lblPackageSubRevision",
                                      QStringLiteral("Package Sub Revision:"), 162, 90);
    lblMandatoryFilesCount = MakeLabel(grpInformation, "lblMandatoryFilesCount",
                                       QStringLiteral("Mandatory Files Count:"), 162, 110);
    Middle->addWidget(grpInformation);

    clProgressBar1 = CreateProgressBar(Central);
    clProgressBar1->setObjectName(QStringLiteral("clProgressBar1"));
    clProgressBar1->setFixedHeight(17);
    Middle->addWidget(clProgressBar1);

    pnlBottom = new QWidget(Central);
    pnlBottom->setObjectName(QStringLiteral("pnlBottom"));
    pnlBottom->setFixedHeight(46);
    btnCopyLinks = new QPushButton(QuarvelleIcons::Icon(QStringLiteral("copy-16")),
                                   QStringLiteral("Copy Links"), pnlBottom);
    btnCopyLinks->setObjectName(QStringLiteral("btnCopyLinks"));
    btnCopyLinks->setGeometry(716, 14, 150, 25);
    btnDownload = new QPushButton(QuarvelleIcons::Icon(QStringLiteral("download-2-16")),
                                  QStringLiteral("Download"), pnlBottom);
    btnDownload->setObjectName(QStringLiteral("btnDownload"));
    btnDownload->setGeometry(880, 14, 150, 25);
    Outer->addWidget(pnlBottom);

    StatusBar = new QStatusBar(this);
    StatusBar->setObjectName(QStringLiteral("StatusBar"));
    StatusBar->setSizeGripEnabled(false);
    StatusBar->setFixedHeight(20);
    // Four panels, the range StatusText checks. This file writes text only to panels 0, 2 and 3;
    // panel 1 is where the lamps sit.
    const int PanelWidths[] = {520, 80, 150, 200};
    for (int I = 0; I < 4; ++I) {
        StatusPanels[I] = new QLabel(StatusBar);
        StatusPanels[I]->setObjectName(QStringLiteral("StatusPanel%1").arg(I));
        StatusPanels[I]->setFixedWidth(PanelWidths[I]);
        StatusPanels[I]->setContentsMargins(4, 0, 4, 0);
        StatusBar->addWidget(StatusPanels[I]);
    }
    setStatusBar(StatusBar);
    // The two lamps are placed on the bar itself, where the second panel lies, so the
    // bar's own margins and spacing do not move them.
    shapeGreen = new TShape(Qt::green, StatusBar);
    shapeGreen->setObjectName(QStringLiteral("shapeGreen"));
    shapeGreen->move(539, 4);
    shapeRed = new TShape(Qt::red, StatusBar);
    shapeRed->setObjectName(QStringLiteral("shapeRed"));
    shapeRed->move(561, 4);

    // Timer1 runs during a search and Timer2 during an update check; both animate the same two
    // lamps every 50 ms.
    Timer1 = new QTimer(this);
    Timer1->setObjectName(QStringLiteral("Timer1"));
    Timer1->setInterval(50);
    Timer2 = new QTimer(this);
    Timer2->setObjectName(QStringLiteral("Timer2"));
    Timer2->setInterval(50);

    // The menu owns each action it adds; the object name makes the action findable by name.
    auto MakeAction = [](QMenu* AMenu, const char* AName, const QString& ACaption) {
        QAction* A = AMenu->addAction(ACaption);
        A->setObjectName(QLatin1String(AName));
        return A;
    };
    PopupMenuActionButton = new QMenu(this);
    PopupMenuActionButton->setObjectName(QStringLiteral("PopupMenuActionButton"));
    popFirmwareValidation = MakeAction(PopupMenuActionButton, "popFirmwareValidation",
                                       QStringLiteral("Firmware Validation"));
    popOpenDirectory = MakeAction(PopupMenuActionButton, "popOpenDirectory",
                                  QStringLiteral("Open Download Directory"));
    popSetDirectory = MakeAction(PopupMenuActionButton, "popSetDirectory",
                                 QStringLiteral("Set Download Directory"));
    popCheckUpdates =
        MakeAction(PopupMenuActionButton, "popCheckUpdates", QStringLiteral("Check For Updates"));
    popAbout = MakeAction(PopupMenuActionButton, "popAbout", QStringLiteral("About"));

    PopupMenuListview = new QMenu(this);
    PopupMenuListview->setObjectName(QStringLiteral("PopupMenuListview"));
    popSelectAll = MakeAction(PopupMenuListview, "popSelectAll", QStringLiteral("Select All"));
    popSelectNone = MakeAction(PopupMenuListview, "popSelectNone", QStringLiteral("Select None"));
    PopupMenuListview->addSeparator();
    popRefreshResults =
        MakeAction(PopupMenuListview, "popRefreshResults", QStringLiteral("Refresh Results"));
    popClearAll = MakeAction(PopupMenuListview, "popClearAll", QStringLiteral("Clear All"));

    connect(btnSearch, &QPushButton::clicked, this, &TfrmMain::btnSearchClick);
    // Return in either field runs the same search as the button.
    connect(edtType, &QLineEdit::returnPressed, this, &TfrmMain::btnSearchClick);
    connect(edtProductCode, &QLineEdit::returnPressed, this, &TfrmMain::btnSearchClick);
    connect(btnCopyLinks, &QPushButton::clicked, this, &TfrmMain::btnCopyLinksClick);
    connect(btnOptions, &QToolButton::clicked, this, &TfrmMain::btnOptionsClick);
    // The click position is dropped, since btnOptionsClick opens the menu at the cursor.
    connect(btnOptions, &QToolButton::customContextMenuRequested, this, &TfrmMain::btnOptionsClick);
    connect(Timer1, &QTimer::timeout, this, &TfrmMain::Timer1Timer);
    connect(Timer2, &QTimer::timeout, this, &TfrmMain::Timer2Timer);
    connect(popSelectAll, &QAction::triggered, this, &TfrmMain::popSelectAllClick);
    connect(popSelectNone, &QAction::triggered, this, &TfrmMain::popSelectNoneClick);
    connect(popRefreshResults, &QAction::triggered, this, &TfrmMain::popRefreshResultsClick);
    connect(popClearAll, &QAction::triggered, this, &TfrmMain::popClearAllClick);
    connect(popCheckUpdates, &QAction::triggered, this, &TfrmMain::popCheckUpdatesClick);
    connect(popAbout, &QAction::triggered, this, &TfrmMain::popAboutClick);
    connect(popFirmwareValidation, &QAction::triggered, this,
            &TfrmMain::popFirmwareValidationClick);
    connect(lvFirmwares, &QTreeWidget::customContextMenuRequested, this,
            [this](const QPoint& APos) {
                // The menu opens only while FListMenuEnabled is set. The position arrives in
                // viewport coordinates, hence the mapping through the viewport.
                if (FListMenuEnabled)
                    PopupMenuListview->popup(lvFirmwares->viewport()->mapToGlobal(APos));
            });
    ConnectDownloadSide();
}

void TfrmMain::resizeEvent(QResizeEvent* AEvent)
{
    QMainWindow::resizeEvent(AEvent);
    // The base handling runs first, so the central widget already has its new width when the
    // right-anchored buttons are placed.
    LayoutAnchored();
}

void TfrmMain::LayoutAnchored()
{
    // The design's positions assume Tahoma 8 pt; a wider font pushes the fields right
    // instead of letting a caption run under them.
    const int Shift = qMax(0, lblEnterProductCode->x() + lblEnterProductCode->width() + 6 - 109);
    // Nor is the product-code hint cut short: the field grows and the rest moves along.
    const int Grow = qMax(0, WidthForHint(edtProductCode) - 130);
    // Worked example: a caption ending at x = 115 gives Shift = 115 + 6 - 109 = 12, moving the
    // whole row 12 pixels right; a caption ending at 103 or less gives 0. Grow moves only what
    // lies right of the product-code field.
    edtType->move(109 + Shift, 12);
    edtProductCode->setGeometry(245 + Shift, 12, 130 + Grow, 21);
    btnSearch->move(389 + Shift + Grow, 10);
    imgLoading->move(518 + Shift + Grow, 11);
    auto Follow = [](QLabel* ACaption, QLabel* AValue, int ADesignX) {
        // A value label keeps its design x unless its caption, plus a 6-pixel gap, reaches past
        // it.
        AValue->move(qMax(ADesignX, ACaption->x() + ACaption->width() + 6), AValue->y());
    };
    Follow(lbl_ProductType, lblModel, 236);
    Follow(lbl_Platform, lblPlatform, 412);
    Follow(lbl_ProductCode, lblProductCode, 679);
    // The picture takes the left of the group box inside its frame and caption.
    const QRect Inside = grpInformation->contentsRect();
    // The picture box is 145 pixels wide and the full inner height; the label scales its pixmap to
    // that box.
    imgModel->setGeometry(Inside.left(), Inside.top(), 145, Inside.height());

    // Anchored to the right edge, as designed for a 1050-pixel-wide window.
    const int W = centralWidget()->width();
    // At the designed width of 1050 these give 1000, 716 and 880, the positions BuildControls
    // starts with.
    btnOptions->move(W - 50, 9);
    btnCopyLinks->move(W - 334, 14);
    btnDownload->move(W - 170, 14);
}

bool TfrmMain::eventFilter(QObject* AWatched, QEvent* AEvent)
{
    // Filters nothing itself: every event goes to the base handling.
    return QMainWindow::eventFilter(AWatched, AEvent);
}

void TfrmMain::FormCreate()
{
    // IniName stays empty when the folder lookup throws, and that empty name is what skips loading
    // below.
    QString IniName;
    try {
        const QString Folder = TQuarvelleUtils::GetAppDataFolder() + QStringLiteral("/Quarvelle");
        QDir().mkpath(Folder);
        IniName = SettingsFileName();
    } catch (const std::exception&) {
        // No application-data folder: run with the defaults and keep nothing.
    }
    // 601 is under MinHeight, so without a stored height the window opens 620 high.
    int Height = 601;
    int Width = 1050;
    // The default download folder is the program's own folder, in native separators.
    FDownloadDirectory = QDir::toNativeSeparators(QCoreApplication::applicationDirPath());
    if (!IniName.isEmpty()) {
        const TIniFile Ini(IniName);
        FDownloadDirectory = Ini.ReadString(
            QStringLiteral("Settings"), QStringLiteral("Download Directory"), FDownloadDirectory);
        Height = Ini.ReadInteger(QStringLiteral("UI"), QStringLiteral("Form Height"), Height);
        Width = Ini.ReadInteger(QStringLiteral("UI"), QStringLiteral("Form Width"), Width);
    }
    // A stored size is only a wish: an absurd one (edited, or left by a bigger screen)
    // would take gigabytes for the window's backing store, at every start.
    const QScreen* Screen = QGuiApplication::primaryScreen();
    const QSize Room = Screen ? Screen->availableGeometry().size() : QSize(MinWidth, MinHeight);
    // Worked example: a stored 5000×3000 on a 1920×1040 work area opens at 1920×1040. On a screen
    // smaller than the minimum, the upper bound is raised to the minimum so the two bounds never
    // cross.
    resize(qBound(MinWidth, Width, qMax(MinWidth, Room.width())),
           qBound(MinHeight, Height, qMax(MinHeight, Room.height())));
    if (Screen)
        move(Screen->availableGeometry().center() - rect().center());
    FDownloadList.clear();
    ClearResults();
    // Starts the spinner's timer while the spinner is still hidden; it shows only during a search.
    StartLoadingAnimation();
    // The update check runs at every start, not only when asked for from the menu.
    StartUpdateCheck();
}

void TfrmMain::FormDestroy()
{
    FDownloadList.clear();
    QString IniName;
    try {
        IniName = SettingsFileName();
    } catch (const std::exception&) {
        // Without a settings path, nothing is written at all.
        return;
    }
    TIniFile Ini(IniName);
    Ini.WriteString(QStringLiteral("Settings"), QStringLiteral("Download Directory"),
                    FDownloadDirectory);
    // A maximized window writes no size, so the screen-filling size is never stored as the wish
    // for the next start.
    if (!isMaximized()) {
        Ini.WriteInteger(QStringLiteral("UI"), QStringLiteral("Form Height"), height());
        Ini.WriteInteger(QStringLiteral("UI"), QStringLiteral("Form Width"), width());
    }
    Ini.UpdateFile();
}

QString TfrmMain::StatusText(int APanel) const
{
    // Out-of-range panels give an empty string. SetStatusText has no such check, so its callers
    // must pass 0 to 3.
    return APanel >= 0 && APanel < 4 ? StatusPanels[APanel]->text() : QString();
}

void TfrmMain::SetStatusText(int APanel, const QString& AText)
{
    StatusPanels[APanel]->setText(AText);
    // Emitted on every change, so listeners see each status text, including clears.
    emit OnStatusPanelText(APanel, AText);
}

TUiServices::TAnswer TfrmMain::Message(TUiServices::TMessageKind AKind, const QString& AText,
                                       TUiServices::TButtons AButtons)
{
    // The title follows the kind; showing the message and returning the answer are left to the UI
    // services, with this window as parent.
    QString Title;
    switch (AKind) {
    case TUiServices::TMessageKind::Information:
        Title = QStringLiteral("Information");
        break;
    case TUiServices::TMessageKind::Warning:
        Title = QStringLiteral("Warning");
        break;
    case TUiServices::TMessageKind::Confirmation:
        Title = QStringLiteral("Confirm");
        break;
    case TUiServices::TMessageKind::Error:
        Title = QStringLiteral("Error");
        break;
    }
    return FUi.ShowMessage(this, AKind, Title, AText, AButtons);
}

void TfrmMain::ClearResults()
{
    // Resets everything a search filled: rows, both checksum stores, value labels, hidden
    // captions, status panels 0, 2 and 3, and the picture. FDownloadList is left as it is; callers
    // clear it themselves.
    lvFirmwares->clear();
    FCurrentChecksums.clear();
    FVplChecksums.Clear();
    for (QLabel* L : {lblModel, lblTypeDesignator, lblPackageSubRevision, lblMandatoryFilesCount,
                      lblPackageRevision, lblPlatform, lblProductCode})
        L->clear();
    lbl_Platform->hide();
    lbl_ProductCode->hide();
    lbl_ProductType->hide();
    SetStatusText(0, QString());
    SetStatusText(2, QString());
    SetStatusText(3, QString());
    imgModel->clear();
    Timer1->stop();
    pnlBottom->setEnabled(false);
    // Repaints the progress bar so it reflects the cleared state at once.
    clProgressBar1->update();
}

void TfrmMain::SetSearchBusy()
{
    // The list menu stays open to the user meanwhile: a second search would refill the
    // list and its links under the one in flight.
    popRefreshResults->setEnabled(false);
    // Copy and Download stay off until SetSearchIdle, since the rows and FDownloadList are rebuilt
    // during the chain.
    pnlBottom->setEnabled(false);
    btnSearch->setEnabled(false);
    edtProductCode->setEnabled(false);
    edtType->setEnabled(false);
}

void TfrmMain::SetSearchIdle()
{
    // Undoes SetSearchBusy, and also hides the spinner and stops Timer1.
    pnlBottom->setEnabled(true);
    btnSearch->setEnabled(true);
    edtProductCode->setEnabled(true);
    edtType->setEnabled(true);
    imgLoading->hide();
    Timer1->stop();
    popRefreshResults->setEnabled(true);
}

void TfrmMain::StartLoadingAnimation()
{
    // 200 percent gives 100*100/200 = 50 ms per step.
    imgLoading->SetAnimationSpeed(200);
    imgLoading->StartAnimation();
}

void TfrmMain::Timer1Timer()
{
    AnimateLamps(shapeGreen, shapeRed);
}

void TfrmMain::Timer2Timer()
{
    // Both timers drive the same lamps, so either a search or an update check keeps them moving.
    AnimateLamps(shapeGreen, shapeRed);
}

void TfrmMain::btnOptionsClick()
{
    // The menu opens 200 pixels left of the cursor.
    PopupMenuActionButton->popup(QCursor::pos() - QPoint(200, 0));
}

// ---- search chain ----------------------------------------------------------------

void TfrmMain::btnSearchClick()
{
    // The trimmed text is written back, so the fields show exactly what is searched for.
    edtProductCode->setText(TrimControls(edtProductCode->text()));
    edtType->setText(TrimControls(edtType->text()));
    // Only the type is required; an empty product code is passed on as empty.
    if (edtType->text().isEmpty()) {
        // Called directly with no parent, rather than through Message; focus then returns to the
        // type field.
        FUi.ShowMessage(
            nullptr, TUiServices::TMessageKind::Error, QStringLiteral("Error"),
            QStringLiteral("Invalid product type. Please enter a product type and try again."),
            TUiServices::TButtons::Ok);
        edtType->setFocus();
        return;
    }
    ClearResults();
    StartFirmwareFetch(edtProductCode->text(), edtType->text());
}

void TfrmMain::StartFirmwareFetch(const QString& AProductCode, const QString& AProductType)
{
    imgLoading->show();
    Timer1->start();
    SetSearchBusy();
    auto* Worker = new FetchFirmwares::TFetchFirmware(true, AProductCode, AProductType, FEndpoints);
    Worker->SetFreeOnTerminate(true);
    Worker->SetPriority(QThread::NormalPriority);
    // A blocking queued connection makes the worker thread wait until the status panel has been
    // set. Such a signal must come from the worker's thread, never the GUI thread, or it would
    // wait on itself.
    connect(Worker, &FetchFirmwares::TFetchFirmware::OnFetchStatus, this,
            &TfrmMain::FirmwareFetchStatus, Qt::BlockingQueuedConnection);
    // OnTerminate carries the worker as Sender; FirmwareFetchDone casts it back to this type.
    connect(Worker, &TWorkerThread::OnTerminate, this, &TfrmMain::FirmwareFetchDone);
    Worker->Start();
}

void TfrmMain::FirmwareFetchStatus(const QString& AStatusText)
{
    SetStatusText(0, AStatusText);
}

void TfrmMain::FirmwareFetchDone(QObject* Sender)
{
    using namespace FetchFirmwares;
    auto* Worker = static_cast<TFetchFirmware*>(Sender);
    // Each failure ends the chain here: the controls go idle and one error message is shown.
    switch (Worker->FetchResponse()) {
    case frNotFound:
        SetSearchIdle();
        Message(TUiServices::TMessageKind::Error,
                QStringLiteral("Server replied an error response. No firmware found for the "
                               "provided parameter(s) in the database."));
        return;
    case frSocketError:
        SetSearchIdle();
        Message(TUiServices::TMessageKind::Error,
                QStringLiteral("Socket Error. Unable to connect to the firmware repository server. "
                               "Please check your internet connection."));
        return;
    case frParseError:
        SetSearchIdle();
        Message(TUiServices::TMessageKind::Error,
                QStringLiteral("Parse Error. Unable to parse the firmware server response to "
                               "generate the download links. Please check your internet "
                               "connection or wait for an updated version."));
        return;
    case frSuccess:
        break;
    }
    const TFirmwareInfo& Info = Worker->FirmwareInfo();
    FDownloadList.clear();
    for (const auto& File : Info.FilesList()) {
        auto* Row = new QTreeWidgetItem(lvFirmwares);
        Row->setText(colFilename, File->Filename());
        Row->setText(colFileSize, File->FileSize());
        Row->setFlags(Row->flags() | Qt::ItemIsUserCheckable);
        Row->setCheckState(colFilename, Qt::Unchecked);
        auto Download = std::make_unique<TDownload>();
        Download->SetUrl(File->DownloadUrl());
        // Target is folder, then product code, then file name: a folder "D:\fw", code "PC1" and
        // "a.ffu" give "D:\fw\PC1\a.ffu" with Windows separators.
        Download->SetFilename(FDownloadDirectory + QDir::separator() + Info.ProductCode() +
                              QDir::separator() + File->Filename());
        FDownloadList.push_back(std::move(Download));
    }
    lblTypeDesignator->setText(QStringLiteral("Variant Description: ") + Info.PackageTitle());
    lblPackageRevision->setText(QStringLiteral("Package Revision: ") + Info.PackageRevision());
    lblPackageSubRevision->setText(QStringLiteral("Package Sub Revision: ") +
                                   Info.PackageSubRevision());
    // An empty platform id shows as "Not Available" rather than a blank.
    lblPlatform->setText(Info.ManufacturerPlatformId().isEmpty() ? QStringLiteral("Not Available")
                                                                 : Info.ManufacturerPlatformId());
    lbl_Platform->show();
    lblProductCode->setText(Info.ProductCode());
    lbl_ProductCode->show();
    for (QLabel* L : {lblTypeDesignator, lblPackageRevision, lblPackageSubRevision, lblPlatform,
                      lblProductCode})
        L->adjustSize();
    FPackageProductCode = Info.ProductCode();
    // Refresh repeats this type with whatever the product-code field holds at that time.
    RefreshCodeValue = edtType->text();
    // Re-run because value labels changed size and their captions were just shown.
    LayoutAnchored();
    // Next step of the chain, with the packing-list address this reply gave.
    StartVPLFetch(Info.VPLUrl());
}

void TfrmMain::StartVPLFetch(const QString& AVPLUrl)
{
    auto* Worker = new TVPL(true, AVPLUrl, FEndpoints);
    Worker->SetFreeOnTerminate(true);
    Worker->SetPriority(QThread::NormalPriority);
    connect(Worker, &TVPL::OnStatus, this, &TfrmMain::VPLFetchStatus, Qt::BlockingQueuedConnection);
    connect(Worker, &TWorkerThread::OnTerminate, this, &TfrmMain::VPLFetchDone);
    Worker->Start();
}

void TfrmMain::VPLFetchStatus(const QString& AStatusText)
{
    SetStatusText(0, AStatusText);
}

void TfrmMain::VPLFetchDone(QObject* Sender)
{
    auto* Worker = static_cast<TVPL*>(Sender);
    if (Worker->FetchResponse() != vrSuccess) {
        const auto Answer = Message(TUiServices::TMessageKind::Confirmation,
                                    QStringLiteral("Unable to fetch Variant Packing List for this "
                                                   "product.\nWould you like to try again?"),
                                    TUiServices::TButtons::YesNo);
        // Yes reruns the whole search from the firmware list. No keeps the rows of the first step
        // and only returns the controls to idle.
        if (Answer == TUiServices::TAnswer::Yes)
            RefreshResults();
        else
            SetSearchIdle();
        return;
    }
    const TFirmware& Info = Worker->VPLInfo();
    const int Rows = lvFirmwares->topLevelItemCount();
    // Rows by name, so a list of many thousand entries costs no more than reading it.
    QHash<QString, QList<QTreeWidgetItem*>> RowsByName;
    for (int I = 0; I < Rows; ++I) {
        QTreeWidgetItem* Row = lvFirmwares->topLevelItem(I);
        RowsByName[Row->text(colFilename)].append(Row);
    }
    for (const auto& Entry : Info.FilesList()) {
        // One name may fill several rows, and each gets the same type and mark. An entry with no
        // row adds only its checksum.
        for (QTreeWidgetItem* Row : RowsByName.value(Entry->Filename())) {
            Row->setText(colFlashType, Entry->FileType());
            // Mandatory entries are checked; the others keep their state, which FirmwareFetchDone
            // left unchecked.
            if (Entry->Mandatory()) {
                Row->setCheckState(colFilename, Qt::Checked);
                Row->setText(colMandatory, QStringLiteral("Yes"));
            } else {
                Row->setText(colMandatory, QStringLiteral("No"));
            }
        }
        // One CRC per CRLF-ended line, in packing-list order, including entries that match no row.
        FCurrentChecksums += Entry->FCRC + QStringLiteral("\r\n");
        FVplChecksums.Add(Entry->Filename(), Entry->FCRC);
    }
    for (int I = 0; I < Rows; ++I) {
        QTreeWidgetItem* Row = lvFirmwares->topLevelItem(I);
        // The extension test is case-sensitive, so ".VPL" does not match. Every ".vpl" row is
        // marked mandatory and checked, whether or not the packing list names it.
        if (ExtensionOf(Row->text(colFilename)) == QLatin1String(".vpl")) {
            Row->setText(colFlashType, QStringLiteral("Variant Packing List"));
            Row->setText(colMandatory, QStringLiteral("Yes"));
            Row->setCheckState(colFilename, Qt::Checked);
        }
    }
    lblModel->setText(Info.ProductType());
    lblModel->adjustSize();
    lbl_ProductType->show();
    lblMandatoryFilesCount->setText(QStringLiteral("Mandatory Files Count: ") +
                                    QString::number(Info.MandatoryFilesCount()));
    lblMandatoryFilesCount->adjustSize();
    // Runs again because the model label and its caption have just changed.
    LayoutAnchored();
    // Last step of the chain, named by the product type the packing list gave.
    StartProductImage(Info.ProductType());
}

void TfrmMain::StartProductImage(const QString& AProductType)
{
    auto* Worker = new TProductModel(true, AProductType, FEndpoints);
    Worker->SetFreeOnTerminate(true);
    Worker->SetPriority(QThread::NormalPriority);
    connect(Worker, &TProductModel::OnParseModel, this, &TfrmMain::ProductImageStatus,
            Qt::BlockingQueuedConnection);
    connect(Worker, &TWorkerThread::OnTerminate, this, &TfrmMain::ProductImageDone);
    Worker->Start();
}

void TfrmMain::ProductImageStatus(const QString& AStatus)
{
    SetStatusText(0, AStatus);
}

void TfrmMain::ProductImageDone(QObject* Sender)
{
    auto* Worker = static_cast<TProductModel*>(Sender);
    const QString Name = Worker->ProductImageFilename();
    // A missing file, or one QImage cannot read, leaves the picture empty; the search still ends
    // idle below.
    if (!Name.isEmpty() && QFileInfo::exists(Name)) {
        const QImage Image(Name);
        if (!Image.isNull())
            imgModel->setPixmap(QPixmap::fromImage(Image)); // stretched to the control
    }
    SetSearchIdle();
    SetStatusText(0, QStringLiteral("Firmware files fetch completed"));
}

// ---- list commands ---------------------------------------------------------------

void TfrmMain::popSelectAllClick()
{
    // Checks every row, including mandatory ones already checked.
    for (int I = 0; I < lvFirmwares->topLevelItemCount(); ++I)
        lvFirmwares->topLevelItem(I)->setCheckState(colFilename, Qt::Checked);
}

void TfrmMain::popSelectNoneClick()
{
    for (int I = 0; I < lvFirmwares->topLevelItemCount(); ++I)
        lvFirmwares->topLevelItem(I)->setCheckState(colFilename, Qt::Unchecked);
}

void TfrmMain::popRefreshResultsClick()
{
    // Ignored while SetSearchBusy has the action disabled.
    if (popRefreshResults->isEnabled())
        RefreshResults();
}

void TfrmMain::RefreshResults()
{
    // There is nothing to repeat before a first successful list fetch.
    if (RefreshCodeValue.isEmpty())
        return;
    edtType->setText(RefreshCodeValue);
    // Runs the full search, trimming and the empty-type check included.
    btnSearchClick();
}

void TfrmMain::popClearAllClick()
{
    ClearResults();
}

void TfrmMain::btnCopyLinksClick()
{
    const int Rows = lvFirmwares->topLevelItemCount();
    if (Rows == 0)
        return;
    QString Links;
    bool Any = false;
    // Bounded by both counts, so a row without a matching download entry is skipped rather than
    // read past the end.
    for (int I = 0; I < Rows && I < int(FDownloadList.size()); ++I) {
        if (lvFirmwares->topLevelItem(I)->checkState(colFilename) != Qt::Checked)
            continue;
        // Worked example: two checked rows give "u1\r\nu2\r\n".
        Links += FDownloadList[size_t(I)]->Url() + QStringLiteral("\r\n");
        Any = true;
    }
    if (!Any) {
        Message(TUiServices::TMessageKind::Error,
                QStringLiteral("No firmware item was checked for copying the download link. "
                               "Please check the firmware items from the listview and try again."));
        return;
    }
    FUi.SetClipboardText(Links);
}

// ---- update check and the small windows ------------------------------------------

void TfrmMain::popCheckUpdatesClick()
{
    // UpdateCheckDone reads this flag once and clears it.
    FIsManualUpdateRequest = true;
    StartUpdateCheck();
}

void TfrmMain::StartUpdateCheck()
{
    Timer2->start();
    auto* Worker = new TCheckUpdates(true, FEndpoints);
    Worker->SetFreeOnTerminate(true);
    // Started at high priority, unlike the search workers.
    Worker->SetPriority(QThread::HighPriority);
    connect(Worker, &TWorkerThread::OnTerminate, this, &TfrmMain::UpdateCheckDone);
    connect(Worker, &TCheckUpdates::OnCheckStatus, this, &TfrmMain::UpdateCheckStatus,
            Qt::BlockingQueuedConnection);
    Worker->Start();
}

void TfrmMain::UpdateCheckStatus(const QString& AStatusText)
{
    SetStatusText(0, AStatusText);
}

void TfrmMain::UpdateCheckDone(QObject* Sender)
{
    auto* Worker = static_cast<TCheckUpdates*>(Sender);
    // The lamps stop and panel 3 is cleared whatever the outcome.
    Timer2->stop();
    SetStatusText(3, QString());
    // Taken before any window or message blocks here: an overlapping check may complete
    // meanwhile, and "no update" is to be said at most once per manual request.
    const bool Manual = FIsManualUpdateRequest;
    FIsManualUpdateRequest = false;
    switch (Worker->CheckResponse()) {
    case urAvailable: {
        const TUpdateInfo& Info = Worker->UpdateInfo();
        // A local window shown modally, destroyed when this case ends.
        TfrmUpdate Window(FUi);
        Window.SetAvailableVersion(Info.Version());
        Window.SetReleaseDate(Info.ReleaseDate());
        Window.SetFileSize(Info.FileSize());
        Window.SetDownloadLink(Info.DownloadUrl());
        for (const QString& Line : Info.ReleaseNotes())
            Window.AddReleaseNote(Line);
        FUi.ExecModal(Window);
        break;
    }
    case urNotAvailable:
        // The check made at start stays silent when up to date; only a menu request reports it.
        if (Manual)
            Message(TUiServices::TMessageKind::Information,
                    QStringLiteral("No update is available. You are already using the latest "
                                   "version of Quarvelle."));
        break;
    case urSocketError:
        // Connection failures are reported even for the check made at start.
        Message(TUiServices::TMessageKind::Error,
                QStringLiteral("Unable to connect to the update server. Please check your "
                               "internet connection."));
        break;
    }
}

void TfrmMain::popAboutClick()
{
    // A local window shown modally, destroyed on return.
    TfrmAbout Window;
    FUi.ExecModal(Window);
}

void TfrmMain::popFirmwareValidationClick()
{
    TfrmValidateFiles Window(FEndpoints, FUi);
    // Its dialogs open where the firmware is likely to be, then where they were last used.
    Window.SetStartFolder(FLastValidationFolder.isEmpty() ? FDownloadDirectory
                                                          : FLastValidationFolder);
    FUi.ExecModal(Window);
    // Kept only in memory for the next opening; FormDestroy does not store it.
    FLastValidationFolder = Window.StartFolder();
}
