#pragma once

#include <QObject>
#include <memory>

namespace Os {
class LogindInhibitor;
}

// Keeps the machine from sleeping while the user wants it (by default in server mode, so that clients
// can reach it): the preference "preventSleep" and a logind inhibitor lock held while it is on.
class SleepPreventionManager : public QObject {
    Q_OBJECT

public:
    static constexpr const char* kSettingKey = "preventSleep";
    static constexpr const char* kInhibitWhat = "sleep:idle";
    static constexpr const char* kInhibitReason = "Quillmere: Maintaining VPN connections in server mode";

    explicit SleepPreventionManager(QObject* parent = nullptr);
    ~SleepPreventionManager() override;

    static SleepPreventionManager* instance();

    bool isEnabled() const { return enabled; }
    // Whether the system lock is held now.
    bool isPreventing() const;
    void initializeForMode(const QString& mode);
    void setEnabled(bool value);
    void applyModeDefault(bool serverMode);

signals:
    void preventSleepStateChanged(bool enabled);

private:
    void loadSetting();
    void saveSetting();
    void activate();
    void deactivate();

    bool enabled = false;
    std::unique_ptr<Os::LogindInhibitor> inhibitor;
};
