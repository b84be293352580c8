#pragma once

#include "Endpoints.h"
#include "WorkerThread.h"

#include <QString>

// Fetches the picture of one product type into the application folder and
// hands its path to the window that started it (read ProductImageFilename in
// the OnTerminate handler). Every run first clears the pictures earlier runs
// left there; a picture another run has saved stays until that run's worker
// is gone, so its window always finds it.
class TProductModel final : public TWorkerThread
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(TProductModel)

public:
    TProductModel(bool CreateSuspended, const QString& AProductType,
                  const TEndpoints& AEndpoints = TEndpoints::Default());
    ~TProductModel() override;

    // Full path of the picture this run saved; empty when it saved none.
    QString ProductImageFilename() const;
    // GetAppDataFolder() + "/Quarvelle"; throws as GetAppDataFolder() does.
    static QString AppFolder();

signals:
    void OnParseModel(const QString& AStatus);

protected:
    void Execute() override;

private:
    void Report(const QString& AStatus);
    bool Fetch(const QString& AFolder);

    QString FProductType;
    QString FProductImageFilename;
    TEndpoints FEndpoints;
};
