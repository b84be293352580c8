#include "FormMain.h"

#include <QApplication>

#include <memory>

int main(int argc, char* argv[])
{
    QApplication App(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Quarvelle v3"));
    ApplyApplicationLook();
    int Result = 0;
    {
        auto Main = std::make_unique<TfrmMain>();
        Main->show();
        Result = QApplication::exec();
    }
    // Requests still in flight end now; nobody is left to receive their answers.
    FinishPendingWork(2000);
    return Result;
}
