#pragma once

#include <QObject>
#include <QTimer>

namespace platform {

// A repeating timer switched by Enabled. Enabling a running timer keeps its
// countdown; giving a running timer a different interval restarts the
// countdown, the same interval changes nothing. An interval of 0 never fires.
class Timer : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool Enabled READ Enabled WRITE SetEnabled)
    Q_PROPERTY(int Interval READ Interval WRITE SetInterval)

public:
    explicit Timer(QObject* owner = nullptr);

    bool Enabled() const { return FEnabled; }
    void SetEnabled(bool value);
    int Interval() const { return FInterval; }
    void SetInterval(int ms);

signals:
    void OnTimer(QObject* Sender);

private:
    void UpdateTimer();

    QTimer FTimer;
    bool FEnabled = false;
    int FInterval = 1000;
};

}  // namespace platform
