#include "FormMain.h"
#include "ProcessEnd.h"

#include <QApplication>

#include <memory>

int main(int argc, char* argv[])
{
    int Result = 0;
    {
        QApplication App(argc, argv);
        QApplication::setApplicationName(QStringLiteral("Quarvelle v3"));
        ApplyApplicationLook();
        {
            auto Main = std::make_unique<TfrmMain>();
            Main->show();
            Result = QApplication::exec();
        }
        // Requests still in flight end now; nobody is left to receive their answers.
        FinishPendingWork(2000);
    }
    // The application object is gone: what was copied stays on the clipboard.
    return EndProcess(Result);
}
