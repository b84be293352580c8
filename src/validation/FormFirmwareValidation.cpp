/*
 * Checks the firmware files that a VPL names against the checksums it lists. The user either picks
 * one VPL file or picks a folder, whose VPL files are read into the family combo box in the same
 * order as FVplList. A check then adds one list row per named file, showing its size, type,
 * whether it is required and its checksum verdict. VPLs and firmware files are read through
 * RunBeside with input handled, so the window keeps answering while it works. SetBusy brackets
 * each scan and check; closing sets FClosing and FAbort, which end the loops and cut a file read
 * short. A TProductModel worker fetches the product picture meanwhile, and Timer1 drives the lamps
 * from the start of a check until the picture or its failure is shown.
 */
#include "FormFirmwareValidation.h"

#include "Icons.h"
#include "ProductModel.h"
#include "QuarvelleUtils.h"
#include "VPLWrapper.h"
#include "WorkerThread.h"

#include <QApplication>
#include <QCloseEvent>
#include <QComboBox>
#include <QDir>
#include <QEventLoop>
#include <QFileInfo>
#include <QGroupBox>
#include <QHeaderView>
#include <QImage>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QStatusBar>
#include <QThread>
#include <QTreeWidget>

#include <exception>
#include <functional>

namespace {

// The order matches the header labels set in the constructor, and the values serve directly as
// column indices for setText and SetRowImage.
enum TColumn
{
    colFilename,
    colSize,
    colFileType,
    colRequired,
    colChecksum
};

// Looks only at the last dot of the file name, not of the whole path, so a dotted folder never
// yields an extension. "a.b/firmware.pkg.vpl" gives ".vpl" with the dot and its case kept, and
// "README" gives the empty text.
QString ExtensionOf(const QString& AFilename)
{
    const QString Name = QFileInfo(AFilename).fileName();
    const qsizetype Dot = Name.lastIndexOf(QLatin1Char('.'));
    return Dot < 0 ? QString() : Name.mid(Dot);
}

// The index is kept beside the icon so the list can be read back.
void SetRowImage(QTreeWidgetItem* ARow, int AColumn, int AIndex)
{
    ARow->setIcon(AColumn, QuarvelleIcons::ListImage(AIndex));
    ARow->setData(AColumn, Qt::UserRole, AIndex);
}

// What a check finds out about one file the VPL names.
struct TFileCheck
{
    // False both for a missing file and for a name that was rejected, so each early return in
    // CheckFile shows as "File does not exist".
    bool Exists = false;
    std::optional<bool> Passed; // none when closing cut the reading short
    // Formatted by GetFileSize; stays empty unless the file passed every test in CheckFile.
    QString Size;
};

// Only a regular file inside the VPL's folder counts: a pipe or a device would block
// the read, and a link may point anywhere on the disk. Throws as GetFileSize does.
// AAbort ends the reading of a large file (the window is closing).
TFileCheck CheckFile(const QString& AFolder, const QString& AName, const QString& ACrc,
                     const std::atomic<bool>& AAbort)
{
    TFileCheck Result;
    // A name that cannot be a single path component counts as absent, so a VPL entry cannot climb
    // out of its folder through separators.
    if (!TQuarvelleUtils::IsSafePathComponent(AName))
        return Result;
    const QFileInfo Info(AFolder + QLatin1Char('/') + AName);
    // isFile follows links, so a link to a regular file passes here; the canonical test below then
    // decides where it really leads.
    if (!Info.isFile())
        return Result;
    // canonicalPath resolves links and dot parts and is empty when the folder is gone. The
    // trailing slash keeps "/fw" from accepting "/fw2/a.bin", and a root such as "/" already ends
    // in one.
    const QString Folder = QDir(AFolder).canonicalPath();
    const QString Prefix = Folder.endsWith(QLatin1Char('/')) ? Folder : Folder + QLatin1Char('/');
    // An empty Folder would give the prefix "/", which every absolute path matches, so it is
    // refused outright.
    if (Folder.isEmpty() || !Info.canonicalFilePath().startsWith(Prefix))
        return Result;
    Result.Exists = true;
    // GetFileSize may throw; CheckVPL carries that exception out of RunBeside and reports it.
    Result.Size = TQuarvelleUtils::GetFileSize(Info.filePath());
    Result.Passed = TQuarvelleUtils::ChecksumVerdict(Info.filePath(), ACrc, AAbort);
    return Result;
}

// Every label is 640 by 18 pixels. The bold one is two points larger, so it moves up 4 pixels and
// grows to 22 pixels high to fit the bigger font.
QLabel* MakeLabel(QWidget* AParent, const char* AName, int ALeft, int ATop, bool ABold = false)
{
    auto* Label = new QLabel(AParent);
    Label->setObjectName(QLatin1String(AName));
    Label->setGeometry(ALeft, ATop, 640, 18);
    if (ABold) {
        QFont F = Label->font();
        F.setBold(true);
        F.setPointSize(F.pointSize() + 2);
        Label->setFont(F);
        Label->setGeometry(ALeft, ATop - 4, 640, 22);
    }
    return Label;
}

} // namespace

TfrmValidateFiles::TfrmValidateFiles(const TEndpoints& AEndpoints, TUiServices& AUi,
                                     QWidget* AParent)
    : QDialog(AParent), FEndpoints(AEndpoints), FUi(AUi)
{
    setObjectName(QStringLiteral("frmValidateFiles"));
    setWindowTitle(QStringLiteral("Firmware Validation"));
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                   Qt::WindowCloseButtonHint | Qt::MSWindowsFixedSizeDialogHint);
    // The fixed size matches the absolute geometry below: the status bar sits at y 548 and is 22
    // high, ending exactly at 570.
    setFixedSize(1003, 570);

    _grpTop =
        new QGroupBox(QStringLiteral(" Select a VPL file or browse for firmwares folder "), this);
    _grpTop->setObjectName(QStringLiteral("_grpTop"));
    _grpTop->setGeometry(6, 4, 991, 58);
    btnSelectVPLFile = new QPushButton(QuarvelleIcons::Icon(QStringLiteral("add-file-16")),
                                       QStringLiteral("Select VPL file"), _grpTop);
    btnSelectVPLFile->setObjectName(QStringLiteral("btnSelectVPLFile"));
    btnSelectVPLFile->setGeometry(10, 22, 130, 26);
    btnSelectFolder = new QPushButton(QuarvelleIcons::Icon(QStringLiteral("add-folder-16")),
                                      QStringLiteral("Select Folder"), _grpTop);
    btnSelectFolder->setObjectName(QStringLiteral("btnSelectFolder"));
    btnSelectFolder->setGeometry(146, 22, 130, 26);
    cbxFirmwareFamily = new QComboBox(_grpTop);
    cbxFirmwareFamily->setObjectName(QStringLiteral("cbxFirmwareFamily"));
    cbxFirmwareFamily->setGeometry(286, 23, 540, 24);
    // The combo box and the check button stay off until a scan finds at least one VPL
    // (ScanFolder).
    cbxFirmwareFamily->setEnabled(false);
    btnCheckFiles = new QPushButton(QuarvelleIcons::Icon(QStringLiteral("sinchronize-16")),
                                    QStringLiteral("Check files"), _grpTop);
    btnCheckFiles->setObjectName(QStringLiteral("btnCheckFiles"));
    btnCheckFiles->setGeometry(851, 22, 130, 26);
    btnCheckFiles->setEnabled(false);

    grpInformation = new QGroupBox(QStringLiteral("Generated Information"), this);
    grpInformation->setObjectName(QStringLiteral("grpInformation"));
    grpInformation->setGeometry(6, 66, 991, 170);
    imgModel = new QLabel(grpInformation);
    imgModel->setObjectName(QStringLiteral("imgModel"));
    imgModel->setGeometry(10, 20, 145, 144);
    imgModel->setAlignment(Qt::AlignCenter);
    lblModel = MakeLabel(grpInformation, "lblModel", 170, 26, true);
    lblVariantDescription = MakeLabel(grpInformation, "lblVariantDescription", 170, 50);
    lblvariantVersion = MakeLabel(grpInformation, "lblvariantVersion", 170, 72);
    lblVariantGroup = MakeLabel(grpInformation, "lblVariantGroup", 170, 94);
    lblSoftwareVersion = MakeLabel(grpInformation, "lblSoftwareVersion", 170, 116);
    lblMandatoryFilesCount = MakeLabel(grpInformation, "lblMandatoryFilesCount", 170, 138);

    lvValidateFiles = new QTreeWidget(this);
    lvValidateFiles->setObjectName(QStringLiteral("lvValidateFiles"));
    lvValidateFiles->setGeometry(6, 242, 991, 300);
    lvValidateFiles->setRootIsDecorated(false);
    lvValidateFiles->setUniformRowHeights(true);
    lvValidateFiles->setAlternatingRowColors(true);
    lvValidateFiles->setSelectionBehavior(QAbstractItemView::SelectRows);
    lvValidateFiles->setEditTriggers(QAbstractItemView::NoEditTriggers);
    lvValidateFiles->setTextElideMode(Qt::ElideMiddle);
    lvValidateFiles->setHeaderLabels({QStringLiteral("Filename"), QStringLiteral("Size"),
                                      QStringLiteral("File type"), QStringLiteral("Required"),
                                      QStringLiteral("File checksum")});
    // The widths add up to 970, which fits inside the list's width of 991 without a horizontal
    // scroll bar.
    const int Widths[] = {370, 100, 250, 60, 190};
    for (int I = 0; I < 5; ++I)
        lvValidateFiles->setColumnWidth(I, Widths[I]);
    lvValidateFiles->header()->setSectionsClickable(false);

    StatusBar = new QStatusBar(this);
    StatusBar->setObjectName(QStringLiteral("StatusBar"));
    StatusBar->setSizeGripEnabled(false);
    StatusBar->setGeometry(0, 548, 1003, 22);
    // The container holds the two 16-pixel lamps at x 4 and x 24, within its 44-pixel width.
    auto* Lamps = new QWidget(StatusBar);
    Lamps->setFixedSize(44, 18);
    shapeGreen = new TShape(Qt::green, Lamps);
    shapeGreen->setObjectName(QStringLiteral("shapeGreen"));
    shapeGreen->setFixedSize(16, 16);
    shapeGreen->move(4, 1);
    shapeRed = new TShape(Qt::red, Lamps);
    shapeRed->setObjectName(QStringLiteral("shapeRed"));
    shapeRed->setFixedSize(16, 16);
    shapeRed->move(24, 1);
    StatusBar->addWidget(Lamps);
    StatusLabel = new QLabel(StatusBar);
    StatusLabel->setObjectName(QStringLiteral("StatusLabel"));
    StatusBar->addWidget(StatusLabel, 1);

    Timer1 = new QTimer(this);
    Timer1->setObjectName(QStringLiteral("Timer1"));
    // Each 50 ms tick steps the lamp animation while a check waits for the product picture.
    Timer1->setInterval(50);

    // Enter does not "click" a button the user never chose (the first one would clear
    // the results); only the button that has the focus answers to it (keyPressEvent).
    for (QPushButton* B : {btnSelectVPLFile, btnSelectFolder, btnCheckFiles}) {
        B->setAutoDefault(false);
        B->setDefault(false);
    }

    connect(btnSelectVPLFile, &QPushButton::clicked, this,
            &TfrmValidateFiles::btnSelectVPLFileClick);
    connect(btnSelectFolder, &QPushButton::clicked, this, &TfrmValidateFiles::btnSelectFolderClick);
    connect(btnCheckFiles, &QPushButton::clicked, this, &TfrmValidateFiles::btnCheckFilesClick);
    connect(Timer1, &QTimer::timeout, this, &TfrmValidateFiles::Timer1Timer);
    // Runs last because ResetView touches widgets that are created above.
    FormCreate();
}

TfrmValidateFiles::~TfrmValidateFiles()
{
    FVplList.clear();
}

void TfrmValidateFiles::FormCreate()
{
    FVplList.clear();
    ResetView();
}

QString TfrmValidateFiles::StatusText() const
{
    return StatusLabel->text();
}

void TfrmValidateFiles::SetStatusText(const QString& AText)
{
    StatusLabel->setText(AText);
}

void TfrmValidateFiles::ShowError(const QString& AText)
{
    FUi.ShowMessage(this, TUiServices::TMessageKind::Error, QApplication::applicationName(), AText,
                    TUiServices::TButtons::Ok);
}

void TfrmValidateFiles::closeEvent(QCloseEvent* AEvent)
{
    // A check or scan in progress stops, within the file it is reading.
    FClosing = true;
    // FClosing is read between files on this thread, while FAbort is atomic because it is handed
    // to the checksum reading inside RunBeside.
    FAbort = true;
    QDialog::closeEvent(AEvent);
}

// Escape ends the dialog here without going through closeEvent, so it raises the same flags to
// stop running work.
void TfrmValidateFiles::reject()
{
    FClosing = true;
    FAbort = true;
    QDialog::reject();
}

void TfrmValidateFiles::keyPressEvent(QKeyEvent* AEvent)
{
    if (AEvent->key() != Qt::Key_Return && AEvent->key() != Qt::Key_Enter) {
        QDialog::keyPressEvent(AEvent);
        return;
    }
    // Here only from a control that does not take Enter itself.
    auto* Focused = qobject_cast<QPushButton*>(focusWidget());
    // A disabled button (the window is busy) or a button from another window is left alone.
    if (Focused && Focused->isEnabled() && isAncestorOf(Focused))
        Focused->click();
    // Accepted even when no button answered, so Enter does not travel on to a parent widget.
    AEvent->accept();
}

// Clears the results only; the family combo box and FVplList stay as they are. Stopping the timer
// freezes the lamps.
void TfrmValidateFiles::ResetView()
{
    lvValidateFiles->clear();
    for (QLabel* L : {lblModel, lblVariantDescription, lblvariantVersion, lblVariantGroup,
                      lblSoftwareVersion, lblMandatoryFilesCount})
        L->clear();
    imgModel->clear();
    SetStatusText(QString());
    Timer1->stop();
}

void TfrmValidateFiles::btnSelectVPLFileClick()
{
    // The window handles input while busy, so a click queued before the buttons were disabled can
    // still arrive here.
    if (FBusy)
        return;
    ResetView();
    cbxFirmwareFamily->clear();
    cbxFirmwareFamily->setEnabled(false);
    btnCheckFiles->setEnabled(false);
    const QString Name = FUi.OpenFileName(this, QStringLiteral("Select VPL file"),
                                          QStringLiteral("All VPL files|*.VPL"),
                                          QStringLiteral("*.VPL"), FStartFolder);
    // The start folder follows the choice even when the extension test below rejects the file.
    if (!Name.isEmpty())
        FStartFolder = QFileInfo(Name).absolutePath();
    if (Name.isEmpty() || ExtensionOf(Name) != QLatin1String(".vpl"))
        return;
    CheckVPL(Name);
}

void TfrmValidateFiles::btnSelectFolderClick()
{
    if (FBusy)
        return;
    ResetView();
    // Both branches open the same folder dialog; on older systems the answer is also checked to be
    // a directory.
    if (TQuarvelleUtils::IsOsVistaOrNewer()) {
        const QString Folder =
            FUi.ChooseFolder(this, QStringLiteral("Select Firmware Directory"), FStartFolder);
        if (!Folder.isEmpty()) {
            FStartFolder = Folder;
            ScanFolder(Folder);
        }
    } else {
        const QString Folder =
            FUi.ChooseFolder(this, QStringLiteral("Selet Firmware Directory"), FStartFolder);
        if (!Folder.isEmpty() && QFileInfo(Folder).isDir()) {
            FStartFolder = Folder;
            ScanFolder(Folder);
        }
    }
}

void TfrmValidateFiles::ScanFolder(const QString& AFolder)
{
    cbxFirmwareFamily->clear();
    // The list and the combo box are emptied together so that combo index i keeps naming
    // FVplList[i], which btnCheckFilesClick relies on.
    FVplList.clear();
    // Regular files only: reading a pipe named like a VPL would never end.
    const QFileInfoList Files =
        QDir(AFolder).entryInfoList(QDir::Files | QDir::Hidden, QDir::NoSort);
    SetBusy(true);
    QString Error;
    for (const QFileInfo& File : Files) {
        if (FClosing)
            break;
        // A link to a pipe is listed too.
        if (ExtensionOf(File.fileName()) != QLatin1String(".vpl") || !File.isFile())
            continue;
        QString Description;
        // Any exception from the VPL reader is turned into text inside the lambda, so only a
        // string crosses back to this side.
        RunBeside(
            [&] {
                try {
                    Description = DescribeVPL(File.filePath());
                } catch (const std::exception& E) {
                    Error = QString::fromUtf8(E.what());
                }
            },
            TBesideInput::Handle);
        // The first unreadable VPL ends the scan; files after it are not looked at.
        if (!Error.isEmpty())
            break;
        // A VPL without firmware information is still listed, under an empty description.
        FVplList.push_back(std::make_unique<TVplItem>(File.filePath(), Description));
        cbxFirmwareFamily->addItem(Description);
    }
    SetBusy(false);
    // After the window was closed, neither an error nor the family list is shown.
    if (FClosing)
        return;
    if (!Error.isEmpty()) {
        // The families read before the broken file stay listed, but none is chosen.
        cbxFirmwareFamily->setCurrentIndex(-1);
        ShowError(Error);
        return;
    }
    if (cbxFirmwareFamily->count() > 0) {
        cbxFirmwareFamily->setEnabled(true);
        cbxFirmwareFamily->setCurrentIndex(0);
        btnCheckFiles->setEnabled(true);
    }
}

QString TfrmValidateFiles::DescribeVPL(const QString& AVPLFilename)
{
    // The description is the product type, two spaces, the software version, three spaces and the
    // flash description; it is empty when the VPL has no firmware information.
    VPLWrapper::TFirmwareValidation Reader(AVPLFilename);
    const VPLWrapper::TFirmwareInfo* Info = Reader.GetFirmwareInformation();
    if (!Info)
        return QString();
    return Info->ProductType() + QStringLiteral("  ") + Info->SoftwareVersion() +
           QStringLiteral("   ") + Info->FlashDescription();
}

void TfrmValidateFiles::btnCheckFilesClick()
{
    if (FBusy)
        return;
    ResetView();
    const int Index = cbxFirmwareFamily->currentIndex();
    // The index is -1 after a failed scan, and the size test keeps it inside FVplList.
    if (Index == -1 || cbxFirmwareFamily->count() == 0 || Index >= int(FVplList.size()))
        return;
    CheckVPL(FVplList[size_t(Index)]->Filename());
}

void TfrmValidateFiles::CheckVPL(const QString& AVPLFilename)
{
    SetStatusText(QStringLiteral("Loading firmware information..."));
    SetBusy(true);
    try {
        VPLWrapper::TFirmwareValidation Reader(AVPLFilename);
        const VPLWrapper::TFirmwareInfo* Info = Reader.GetFirmwareInformation();
        // Without information nothing is shown and the lamps never start.
        if (!Info) {
            SetBusy(false);
            return;
        }
        // The timer starts before the picture worker, so ShowProductImage is what stops the lamps
        // once the picture is in.
        Timer1->start();
        StartProductImage(Info->ProductType());
        const QString Folder = QFileInfo(AVPLFilename).absolutePath();
        for (const auto& Entry : Info->FilesList()) {
            if (FClosing)
                break;
            // The row is added before its file is read, so the file name shows while a large file
            // is summed.
            auto* Row = new QTreeWidgetItem(lvValidateFiles);
            Row->setText(colFilename, Entry->Filename());
            TFileCheck File;
            std::exception_ptr Failure;
            // Beside, so the window keeps answering while a large file is read.
            RunBeside(
                [&] {
                    try {
                        File = CheckFile(Folder, Entry->Filename(), Entry->FCRC, FAbort);
                    } catch (...) {
                        Failure = std::current_exception();
                    }
                },
                TBesideInput::Handle);
            // Rethrown on this side so the catch below reports it; the entries after it get no row
            // and the labels stay empty.
            if (Failure)
                std::rethrow_exception(Failure);
            Row->setText(colSize, File.Size);
            Row->setText(colFileType, Entry->FileType());
            Row->setText(colRequired,
                         Entry->Mandatory() ? QStringLiteral("Yes") : QStringLiteral("No"));
            // A file that exists but whose reading was cut short by closing gets no verdict and no
            // icon.
            if (File.Exists && File.Passed) {
                Row->setText(colChecksum,
                             *File.Passed ? QStringLiteral("Passed") : QStringLiteral("Failed"));
                // Image 0 marks a passed checksum and 1 a failed one; a missing file shows 1 when
                // it is mandatory and 2 otherwise.
                SetRowImage(Row, colChecksum, *File.Passed ? 0 : 1);
            } else if (!File.Exists) {
                Row->setText(colChecksum, QStringLiteral("File does not exist"));
                SetRowImage(Row, colChecksum, Entry->Mandatory() ? 1 : 2);
            }
        }
        lblModel->setText(Info->ProductType());
        lblVariantDescription->setText(QStringLiteral("Variant Description: ") +
                                       Info->FlashDescription());
        lblvariantVersion->setText(QStringLiteral("Variant Version: ") + Info->VariantVersion());
        lblSoftwareVersion->setText(QStringLiteral("Software Version: ") + Info->SoftwareVersion());
        lblVariantGroup->setText(QStringLiteral("Variant Group: ") + Info->VariantGroup());
        lblMandatoryFilesCount->setText(QStringLiteral("Mandatory Files Count: ") +
                                        QString::number(Info->MandatoryFilesCount()));
    } catch (const std::exception& E) {
        // After closing, errors are dropped rather than shown over a window that is going away.
        if (!FClosing)
            ShowError(QString::fromUtf8(E.what()));
    }
    SetBusy(false);
}

void TfrmValidateFiles::SetBusy(bool ABusy)
{
    FBusy = ABusy;
    // Taken before _grpTop is disabled, which would move the focus elsewhere.
    if (ABusy)
        FFocusBeforeBusy = focusWidget();
    // The window handles input while it works, so its commands stay off until it is done.
    _grpTop->setEnabled(!ABusy);
    if (ABusy) {
        // Each new run starts with cleared flags; a close during a run remains in effect until
        // that run ends.
        FClosing = false;
        FAbort = false;
        return;
    }
    // Turning the commands off moved the focus away from the one that was used.
    if (FFocusBeforeBusy && FFocusBeforeBusy->isEnabled())
        FFocusBeforeBusy->setFocus();
    if (!FClosing) {
        if (!FPendingStatus.isEmpty())
            SetStatusText(FPendingStatus);
        if (FPendingImage)
            ShowProductImage(*FPendingImage);
    }
    // Cleared in any case, so a value from this run never appears at the end of the next one.
    FPendingStatus.clear();
    FPendingImage.reset();
}

void TfrmValidateFiles::StartProductImage(const QString& AProductType)
{
    auto* Worker = new TProductModel(true, AProductType, FEndpoints);
    // The worker deletes itself when it ends; nothing here keeps a pointer to it.
    Worker->SetFreeOnTerminate(true);
    Worker->SetPriority(QThread::NormalPriority);
    // With a blocking connection the worker waits until this thread has taken the status, so
    // reports arrive in order.
    connect(Worker, &TProductModel::OnParseModel, this, &TfrmValidateFiles::ProductImageStatus,
            Qt::BlockingQueuedConnection);
    connect(Worker, &TWorkerThread::OnTerminate, this, &TfrmValidateFiles::ProductImageDone);
    Worker->Start();
}

void TfrmValidateFiles::ProductImageStatus(const QString& AStatus)
{
    if (FClosing)
        return;
    // While busy only the latest status is kept; SetBusy shows it when the run ends.
    if (FBusy)
        FPendingStatus = AStatus;
    else
        SetStatusText(AStatus);
}

void TfrmValidateFiles::ProductImageDone(QObject* Sender)
{
    if (FClosing)
        return;
    // Read now: the file is only sure to be there while its worker lives.
    const QString Name = static_cast<TProductModel*>(Sender)->ProductImageFilename();
    // An empty file name yields a null image, which ShowProductImage reports as a failure.
    QImage Image = Name.isEmpty() ? QImage() : QImage(Name);
    if (FBusy)
        FPendingImage = std::move(Image);
    else
        ShowProductImage(Image);
}

void TfrmValidateFiles::ShowProductImage(const QImage& AImage)
{
    // Scaled to the label's 145 by 144 pixels, keeping the picture's aspect ratio.
    if (!AImage.isNull())
        imgModel->setPixmap(QPixmap::fromImage(
            AImage.scaled(imgModel->size(), Qt::KeepAspectRatio, Qt::SmoothTransformation)));
    else
        SetStatusText(QStringLiteral("Process completed. Unable to retrieve product image."));
    // Reached both on success and on failure, so the lamps always stop once the worker's result is
    // handled.
    Timer1->stop();
}

void TfrmValidateFiles::Timer1Timer()
{
    AnimateLamps(shapeGreen, shapeRed);
}
