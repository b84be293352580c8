#pragma once

#include <QList>
#include <QString>
#include <QStringList>

#include <functional>

class QDialog;
class QWidget;

// Everything a window asks of the desktop goes through here, so tests can
// answer dialogs and see what was shown without a real desktop.
class TUiServices
{
public:
    enum class TMessageKind
    {
        Information,
        Warning,
        Confirmation,
        Error
    };
    enum class TButtons
    {
        Ok,
        YesNo
    };
    enum class TAnswer
    {
        Ok,
        Yes,
        No,
        Cancel
    };

    virtual ~TUiServices() = default;

    virtual TAnswer ShowMessage(QWidget* AParent, TMessageKind AKind, const QString& ATitle,
                                const QString& AText, TButtons AButtons) = 0;
    // Empty when the user cancels. The dialogs open in AStartFolder when it is given, not
    // in the program's working folder.
    virtual QString OpenFileName(QWidget* AParent, const QString& ATitle, const QString& AFilter,
                                 const QString& ADefaultExtension,
                                 const QString& AStartFolder = {}) = 0;
    virtual QString ChooseFolder(QWidget* AParent, const QString& ATitle,
                                 const QString& AStartFolder = {}) = 0;
    // The shell's "OPEN" on a folder or web address. False when nothing could open it.
    virtual bool ShellOpen(const QString& ATarget) = 0;
    virtual void SetClipboardText(const QString& AText) = 0;
    // Shows a window modally and returns its result code.
    virtual int ExecModal(QDialog& ADialog) = 0;

    // The program's implementation; windows use it unless given another.
    static TUiServices& Default();
};

// The desktop implementation over Qt's dialogs, desktop services and clipboard.
class TQtUiServices final : public TUiServices
{
public:
    TAnswer ShowMessage(QWidget* AParent, TMessageKind AKind, const QString& ATitle,
                        const QString& AText, TButtons AButtons) override;
    QString OpenFileName(QWidget* AParent, const QString& ATitle, const QString& AFilter,
                         const QString& ADefaultExtension,
                         const QString& AStartFolder = {}) override;
    QString ChooseFolder(QWidget* AParent, const QString& ATitle,
                         const QString& AStartFolder = {}) override;
    bool ShellOpen(const QString& ATarget) override;
    void SetClipboardText(const QString& AText) override;
    int ExecModal(QDialog& ADialog) override;
};

// Scripted stand-in for tests: records what was shown, answers from queues.
class TFakeUiServices final : public TUiServices
{
public:
    struct TShownMessage
    {
        TMessageKind Kind;
        QString Title;
        QString Text;
        TButtons Buttons;
    };

    QList<TShownMessage> Messages;
    QList<TAnswer> Answers;    // taken in turn; No/Ok when empty (the safe answer)
    QStringList FileAnswers;   // taken in turn; empty (cancel) when none left
    QStringList FolderAnswers; // taken in turn; empty (cancel) when none left
    QStringList FileDialogTitles;
    QStringList FolderDialogTitles;
    QStringList FileDialogFolders; // where each dialog would have opened
    QStringList FolderDialogFolders;
    QStringList Opened;
    QStringList ClipboardWrites;
    QStringList ModalTitles;
    // Runs while a modal window would be shown (it is not); may inspect or grab it.
    std::function<int(QDialog&)> OnModal;
    // Runs while a message box would be open, after its answer is taken; may drive the
    // program meanwhile, as a user can while a real box runs its own event loop.
    std::function<void(const TShownMessage&)> OnMessage;

    TAnswer ShowMessage(QWidget*, TMessageKind AKind, const QString& ATitle, const QString& AText,
                        TButtons AButtons) override;
    QString OpenFileName(QWidget*, const QString& ATitle, const QString&, const QString&,
                         const QString& AStartFolder = {}) override;
    QString ChooseFolder(QWidget*, const QString& ATitle,
                         const QString& AStartFolder = {}) override;
    bool ShellOpen(const QString& ATarget) override;
    void SetClipboardText(const QString& AText) override;
    int ExecModal(QDialog& ADialog) override;
};
