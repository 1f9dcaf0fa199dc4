#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include "OnboardingLogic.h"

namespace vesperly {

class AppState;

/// What the onboarding window shows, derived from the dictation controller: the
/// current step (which moves on, or back, by itself as the model becomes ready
/// and permissions change), the download step's progress texts and offer of the
/// installed model, and the microphone step's texts with the outcome of its
/// last re-check.
///
/// Thread-safety: GUI thread only, like the controller it observes.
class OnboardingViewModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QObject* appState READ appState WRITE setAppState NOTIFY appStateChanged)
    Q_PROPERTY(int stepIndex READ stepIndex NOTIFY stepChanged)
    Q_PROPERTY(int stepCount READ stepCount CONSTANT)
    Q_PROPERTY(QString title READ title NOTIFY stepChanged)
    Q_PROPERTY(QString subtitle READ subtitle NOTIFY stepChanged)
    Q_PROPERTY(double progressValue READ progressValue NOTIFY progressChanged)
    Q_PROPERTY(QString progressLabel READ progressLabel NOTIFY progressChanged)
    Q_PROPERTY(QString progressPercentage READ progressPercentage NOTIFY progressChanged)
    Q_PROPERTY(bool failed READ failed NOTIFY progressChanged)
    Q_PROPERTY(QString failureMessage READ failureMessage NOTIFY progressChanged)
    Q_PROPERTY(bool installedModelOffered READ installedModelOffered NOTIFY progressChanged)
    Q_PROPERTY(QString microphoneText READ microphoneText NOTIFY microphoneChanged)
    Q_PROPERTY(QString microphoneCheckResult READ microphoneCheckResult NOTIFY microphoneChanged)
    Q_PROPERTY(bool checkingMicrophone READ checkingMicrophone NOTIFY microphoneChanged)

public:
    explicit OnboardingViewModel(QObject* parent = nullptr);

    /// The controller observed; an object of any other type is ignored.
    QObject* appState() const;
    void setAppState(QObject* appState);

    OnboardingStep step() const noexcept { return step_; }
    int stepIndex() const noexcept { return static_cast<int>(step_); }
    int stepCount() const noexcept { return kOnboardingStepCount; }
    QString title() const { return stepTitle(step_); }
    QString subtitle() const { return stepSubtitle(step_); }

    double progressValue() const;
    QString progressLabel() const;
    QString progressPercentage() const;
    bool failed() const;
    QString failureMessage() const;
    /// The download failed for want of the model hub, and the application came
    /// with a model set of its own (shown with "Use the installed model").
    bool installedModelOffered() const;

    QString microphoneText() const;
    /// What the last re-check found; empty before the first.
    const QString& microphoneCheckResult() const noexcept { return checkResult_; }
    /// A re-check is under way.
    bool checkingMicrophone() const noexcept { return checking_; }

    /// Texts of any step, for views that keep every step's header laid out.
    Q_INVOKABLE QString titleOf(int stepIndex) const;
    Q_INVOKABLE QString subtitleOf(int stepIndex) const;

    /// Moves to the step the controller's state calls for (forwards or back).
    /// Runs by itself whenever the model status or a permission changes.
    Q_INVOKABLE void syncStep();

    /// Retries a failed model preparation: the status goes back to notLoaded,
    /// then the load starts again.
    Q_INVOKABLE void tryAgain();

    /// Copies the installed model set into the cache and loads it.
    Q_INVOKABLE void useInstalledModel();

    /// Checks the microphone again; microphoneCheckResult() tells what it found.
    Q_INVOKABLE void checkMicrophone();

signals:
    void appStateChanged();
    void stepChanged();
    void progressChanged();
    void microphoneChanged();

private:
    void onModelStatusChanged();
    void onMicrophoneChecked();

    QPointer<AppState> appState_;
    OnboardingStep step_ = OnboardingStep::download;
    QString checkResult_;
    bool checking_ = false;
};

}  // namespace vesperly
