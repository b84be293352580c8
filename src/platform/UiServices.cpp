/*
 * Routes message boxes, file and folder dialogs, the clipboard, shell opening and modal dialogs
 * through one interface. TQtUiServices shows real Qt windows. TFakeUiServices records every call
 * in lists and answers from queues of prepared replies, taking them front first. When a queue is
 * empty, it gives what a dismissed real dialog gives: No or Ok, an empty name, or Rejected.
 */
#include "UiServices.h"

#include <QApplication>
#include <QClipboard>
#include <QDesktopServices>
#include <QDialog>
#include <QFileDialog>
#include <QMessageBox>
#include <QUrl>

TUiServices& TUiServices::Default()
{
    // A function-local static, built once on the first call and kept until the program ends; every
    // caller shares it.
    static TQtUiServices Services;
    return Services;
}

TUiServices::TAnswer TQtUiServices::ShowMessage(QWidget* AParent, TMessageKind AKind,
                                                const QString& ATitle, const QString& AText,
                                                TButtons AButtons)
{
    // Information stays as the icon for any kind the switch does not name.
    QMessageBox::Icon Icon = QMessageBox::Information;
    switch (AKind) {
    case TMessageKind::Information:
        Icon = QMessageBox::Information;
        break;
    case TMessageKind::Warning:
        Icon = QMessageBox::Warning;
        break;
    case TMessageKind::Confirmation:
        Icon = QMessageBox::Question;
        break;
    case TMessageKind::Error:
        Icon = QMessageBox::Critical;
        break;
    }
    QMessageBox Box(Icon, ATitle, AText,
                    AButtons == TButtons::YesNo ? (QMessageBox::Yes | QMessageBox::No)
                                                : QMessageBox::StandardButtons(QMessageBox::Ok),
                    AParent);
    const int Result = Box.exec();
    if (Result == QMessageBox::Yes)
        return TAnswer::Yes;
    if (Result == QMessageBox::No)
        return TAnswer::No;
    // A box closed without pressing a button gives neither Yes nor No. It counts as No for a
    // question and as Ok otherwise.
    return AButtons == TButtons::YesNo ? TAnswer::No : TAnswer::Ok;
}

QString TQtUiServices::OpenFileName(QWidget* AParent, const QString& ATitle, const QString& AFilter,
                                    const QString& ADefaultExtension, const QString& AStartFolder)
{
    QFileDialog Dialog(AParent, ATitle, AStartFolder);
    Dialog.setFileMode(QFileDialog::ExistingFile);
    // The design's filters read "Description|pattern".
    const QString Description = AFilter.section(QLatin1Char('|'), 0, 0);
    const QString Pattern = AFilter.section(QLatin1Char('|'), 1, 1);
    // "Images|*.png" becomes "Images (*.png)"; a filter without a bar is used as it stands.
    Dialog.setNameFilter(Pattern.isEmpty()
                             ? AFilter
                             : Description + QStringLiteral(" (") + Pattern + QStringLiteral(")"));
    QString Suffix = ADefaultExtension;
    // "*.txt" becomes "txt", which the dialog adds to a typed name that has no suffix of its own.
    Suffix.remove(QLatin1String("*."));
    Dialog.setDefaultSuffix(Suffix);
    if (Dialog.exec() != QDialog::Accepted || Dialog.selectedFiles().isEmpty())
        return {};
    return Dialog.selectedFiles().constFirst();
}

QString TQtUiServices::ChooseFolder(QWidget* AParent, const QString& ATitle,
                                    const QString& AStartFolder)
{
    return QFileDialog::getExistingDirectory(AParent, ATitle, AStartFolder);
}

bool TQtUiServices::ShellOpen(const QString& ATarget)
{
    // A string containing "://" is taken as a URL; anything else is a local path, which
    // fromLocalFile turns into a file URL.
    const QUrl Url =
        ATarget.contains(QLatin1String("://")) ? QUrl(ATarget) : QUrl::fromLocalFile(ATarget);
    return QDesktopServices::openUrl(Url);
}

void TQtUiServices::SetClipboardText(const QString& AText)
{
    QApplication::clipboard()->setText(AText);
}

int TQtUiServices::ExecModal(QDialog& ADialog)
{
    return ADialog.exec();
}

TUiServices::TAnswer TFakeUiServices::ShowMessage(QWidget*, TMessageKind AKind,
                                                  const QString& ATitle, const QString& AText,
                                                  TButtons AButtons)
{
    Messages.append({AKind, ATitle, AText, AButtons});
    // The default reply matches what a dismissed real box gives; a queued answer, if there is one,
    // replaces it.
    TAnswer Answer = AButtons == TButtons::YesNo ? TAnswer::No : TAnswer::Ok;
    if (!Answers.isEmpty())
        Answer = Answers.takeFirst();
    if (OnMessage) {
        const TShownMessage Shown = Messages.constLast(); // the hook may show more
        OnMessage(Shown);
    }
    return Answer;
}

QString TFakeUiServices::OpenFileName(QWidget*, const QString& ATitle, const QString&,
                                      const QString&, const QString& AStartFolder)
{
    FileDialogTitles.append(ATitle);
    FileDialogFolders.append(AStartFolder);
    // Both the title and the start folder are recorded; an empty queue answers with an empty name,
    // as a cancelled dialog would.
    return FileAnswers.isEmpty() ? QString() : FileAnswers.takeFirst();
}

QString TFakeUiServices::ChooseFolder(QWidget*, const QString& ATitle, const QString& AStartFolder)
{
    FolderDialogTitles.append(ATitle);
    FolderDialogFolders.append(AStartFolder);
    return FolderAnswers.isEmpty() ? QString() : FolderAnswers.takeFirst();
}

bool TFakeUiServices::ShellOpen(const QString& ATarget)
{
    Opened.append(ATarget);
    // Only records the target and reports success; nothing is opened.
    return true;
}

void TFakeUiServices::SetClipboardText(const QString& AText)
{
    ClipboardWrites.append(AText);
}

int TFakeUiServices::ExecModal(QDialog& ADialog)
{
    // The title is recorded. OnModal, when set, decides the result and may act on the dialog;
    // otherwise the dialog counts as rejected without being shown.
    ModalTitles.append(ADialog.windowTitle());
    if (OnModal)
        return OnModal(ADialog);
    return QDialog::Rejected;
}
