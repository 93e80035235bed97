#pragma once

// What the desktop says about the look: dark or light (the desktop portal's colour scheme, light
// when it does not answer) and whether to animate (the desktop's animation setting, on when the
// setting is not installed). Both follow the desktop while the application runs.

#include <QObject>
#include <QDBusVariant>
#include <QVariant>

namespace velmor {

class Desktop : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool dark READ dark NOTIFY darkChanged)
    Q_PROPERTY(bool reducedMotion READ reducedMotion NOTIFY reducedMotionChanged)

public:
    explicit Desktop(QObject* parent = nullptr);
    ~Desktop() override;

    bool dark() const { return dark_; }
    bool reducedMotion() const { return reducedMotion_; }

signals:
    void darkChanged();
    void reducedMotionChanged();

private slots:
    void portalSettingChanged(const QString& group, const QString& key, const QDBusVariant& value);

private:
    void setDark(bool dark);
    void readAnimations();

    bool dark_ = false;
    bool reducedMotion_ = false;
    void* interfaceSettings_ = nullptr;  // the GSettings object, when the schema is installed
};

}  // namespace velmor
