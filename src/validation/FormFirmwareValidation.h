#pragma once

#include "Endpoints.h"
#include "Lamps.h"
#include "UiServices.h"

#include <QDialog>
#include <QImage>
#include <QPointer>
#include <QTimer>

#include <atomic>
#include <memory>
#include <optional>
#include <vector>

class QComboBox;
class QGroupBox;
class QLabel;
class QPushButton;
class QStatusBar;
class QTreeWidget;

// One VPL file found by a folder scan.
class TVplItem final
{
public:
    TVplItem(const QString& AVplFilename, const QString& ADescription)
        : FVplFilename(AVplFilename), FDescription(ADescription)
    {}
    QString Filename() const { return FVplFilename; }
    QString Description() const { return FDescription; }

private:
    QString FVplFilename;
    QString FDescription;
};

// Checks firmware already on disk against its Variant Packing List.
class TfrmValidateFiles final : public QDialog
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(TfrmValidateFiles)

public:
    explicit TfrmValidateFiles(const TEndpoints& AEndpoints = TEndpoints::Default(),
                               TUiServices& AUi = TUiServices::Default(),
                               QWidget* AParent = nullptr);
    ~TfrmValidateFiles() override;

    const std::vector<std::unique_ptr<TVplItem>>& VplList() const { return FVplList; }
    QString StatusText() const;
    // True while a check or scan works through its files.
    bool Busy() const { return FBusy; }
    // Where the file and folder dialogs open; follows the user's last choice.
    QString StartFolder() const { return FStartFolder; }
    void SetStartFolder(const QString& AFolder) { FStartFolder = AFolder; }

    QGroupBox* _grpTop = nullptr;
    QPushButton* btnSelectVPLFile = nullptr;
    QPushButton* btnSelectFolder = nullptr;
    QComboBox* cbxFirmwareFamily = nullptr;
    QPushButton* btnCheckFiles = nullptr;
    QGroupBox* grpInformation = nullptr;
    QLabel* imgModel = nullptr;
    QLabel* lblModel = nullptr;
    QLabel* lblVariantDescription = nullptr;
    QLabel* lblvariantVersion = nullptr;
    QLabel* lblVariantGroup = nullptr;
    QLabel* lblSoftwareVersion = nullptr;
    QLabel* lblMandatoryFilesCount = nullptr;
    QTreeWidget* lvValidateFiles = nullptr;
    QStatusBar* StatusBar = nullptr;
    QLabel* StatusLabel = nullptr;
    TShape* shapeGreen = nullptr;
    TShape* shapeRed = nullptr;
    QTimer* Timer1 = nullptr;

public slots:
    void btnSelectVPLFileClick();
    void btnSelectFolderClick();
    void btnCheckFilesClick();

protected:
    void closeEvent(QCloseEvent* AEvent) override;
    void reject() override;
    void keyPressEvent(QKeyEvent* AEvent) override;

private:
    void FormCreate();
    void ResetView();
    void ScanFolder(const QString& AFolder);
    QString DescribeVPL(const QString& AVPLFilename);
    void CheckVPL(const QString& AVPLFilename);
    void StartProductImage(const QString& AProductType);
    void ProductImageStatus(const QString& AStatus);
    void ProductImageDone(QObject* Sender);
    void ShowProductImage(const QImage& AImage);
    void Timer1Timer();
    void SetBusy(bool ABusy);
    void SetStatusText(const QString& AText);
    // The program's report of an error that ended a command.
    void ShowError(const QString& AText);

    TEndpoints FEndpoints;
    TUiServices& FUi;
    std::vector<std::unique_ptr<TVplItem>> FVplList;
    bool FBusy = false;
    bool FClosing = false;
    std::atomic<bool> FAbort{false}; // ends the reading of a file on closing
    QString FStartFolder;
    // What the picture worker reported while a check or scan was still busy; shown
    // once it is done, so the list is complete before the lamps stop.
    QString FPendingStatus;
    std::optional<QImage> FPendingImage;
    QPointer<QWidget> FFocusBeforeBusy;
};
