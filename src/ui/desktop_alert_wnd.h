// CDesktopAlertWnd: one desktop alert, the pop-up that shows a batch of
// translated connections. It fades in at the lower-right corner of the
// screen's available area, stays 3000 ms from when it is shown, fades out and
// destroys itself; the close box of its small caption bar ends it earlier.
// It never takes the keyboard focus.
//
// Its size comes from its text and its font: wide enough for the widest line
// and tall enough for every line, and again so when its font changes, but
// never larger than the area it is kept within. A batch too tall for that area
// scrolls, its lines still whole; only a line wider than the area itself
// scrolls sideways.
//
// The window that shows alerts keeps them apart (AlertStack); an alert frees
// itself when it closes. User-interface thread only.
#pragma once

#include <QImage>
#include <QLabel>
#include <QPointer>
#include <QRect>
#include <QString>
#include <QTimer>
#include <QToolButton>
#include <QWidget>
#include <vector>

class QScrollArea;

namespace kestrun::ui {

struct AlertSettings {
    // Milliseconds per fading step, and the steps of a whole fade.
    int animationStepMs = 30;
    int fadeSteps = 10;
    // The opacity once faded in, from 0 (transparent) to 255 (opaque).
    int transparency = 200;
    // From the moment it is shown to the start of its fade-out.
    int autoCloseMs = 3000;
};

class CDesktopAlertWnd final : public QWidget {
    Q_OBJECT

  public:
    enum class Phase { Hidden, FadingIn, Shown, FadingOut, Closed };

    // The text is the batch text; its CR LF line ends become lines.
    CDesktopAlertWnd(const QImage& icon, const QString& text, const AlertSettings& settings = {});

    // Keeps the alert's size within `area` (a screen's available area) from
    // now on; without it the alert takes its text's whole size.
    void fitWithin(const QSize& area);
    // Shows the alert with its lower-right corner at `corner` and starts the
    // fade-in and the auto-close time.
    void showAt(const QPoint& corner);
    // Fades out, then closes; the close box does this.
    void dismiss();

    QString text() const { return text_; }
    Phase phase() const { return phase_; }
    const AlertSettings& settings() const { return settings_; }
    QToolButton* closeButton() { return &closeButton_; }

  signals:
    void closed();

  protected:
    void paintEvent(QPaintEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void changeEvent(QEvent* event) override;

  private:
    void step();
    // Sizes the alert for its text in its font, within fitWithin's area, and
    // keeps a shown alert's lower-right corner where it was.
    void fitToText();
    double targetOpacity() const { return settings_.transparency / 255.0; }

    AlertSettings settings_;
    QString text_;
    Phase phase_ = Phase::Hidden;
    int stepsDone_ = 0;
    QTimer fadeTimer_;
    QTimer autoCloseTimer_;
    QLabel caption_;
    QToolButton closeButton_;
    QLabel icon_;
    QLabel body_;
    QScrollArea* scroll_ = nullptr;
    int captionHeight_ = 0;
    QSize area_;
    QPoint corner_;
};

// The alerts a window shows, placed at the lower-right corner of the
// available area of its screen; alerts still open push a new one up.
class AlertStack {
  public:
    AlertStack() = default;
    AlertStack(const AlertStack&) = delete;
    AlertStack& operator=(const AlertStack&) = delete;
    // Closes every alert still open.
    ~AlertStack();

    CDesktopAlertWnd* show(const QImage& icon, const QString& text, const QRect& availableArea,
                           const AlertSettings& settings = {});
    // The alerts still open, oldest first.
    std::vector<CDesktopAlertWnd*> open() const;

  private:
    std::vector<QPointer<CDesktopAlertWnd>> alerts_;
};

}  // namespace kestrun::ui
