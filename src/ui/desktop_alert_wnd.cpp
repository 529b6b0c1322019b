/*
 * Shows pop-ups that fade in, wait and fade out, and stacks them upwards from a corner of the
 * screen. AlertStack::show makes an alert, bounds its size, finds it a place and calls showAt;
 * from there the alert runs itself. phase_ goes from Hidden through FadingIn, Shown and FadingOut
 * to Closed, with fadeTimer_ driving step; the auto-close timer or the close box calls dismiss,
 * which can cut the earlier phases short. Closing deletes the alert, so it must be created with
 * new, and the stack holds guarded pointers that turn null.
 */
#include "ui/desktop_alert_wnd.h"

#include <QCloseEvent>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QLinearGradient>
#include <QMargins>
#include <QPainter>
#include <QPixmap>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>
#include <algorithm>

#include "ui/dialog_units.h"

namespace kestrun::ui {

namespace {

// The caption bar is at least this high, higher where its font needs it.
constexpr int kMinCaptionHeight = 18;
constexpr int kGap = 4;
// The one-pixel border, and the room around the icon and the text.
constexpr int kBorderWidth = 1;
constexpr QMargins kCaptionMargins(6, 1, 1, 1);
constexpr QMargins kBodyMargins(10, 8, 10, 10);
constexpr int kBodySpacing = 10;
// The text is never lower than two lines.
constexpr int kMinTextLines = 2;
const QColor kBorder(96, 118, 150);
const QColor kCaptionTop(214, 226, 244);
const QColor kCaptionBottom(186, 204, 232);
const QColor kBodyTop(255, 255, 255);
const QColor kBodyBottom(232, 238, 248);

}  // namespace

CDesktopAlertWnd::CDesktopAlertWnd(const QImage& icon, const QString& text,
                                   const AlertSettings& settings)
    : QWidget(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint |
                           Qt::WindowDoesNotAcceptFocus),
      settings_(settings),
      text_(text) {
    setAttribute(Qt::WA_DeleteOnClose);
    setAttribute(Qt::WA_ShowWithoutActivating);
    setFocusPolicy(Qt::NoFocus);
    setWindowTitle(QStringLiteral("Kestrun"));
    // This font change reaches fitToText through changeEvent before the parts are set up; scroll_
    // is still null then, which ends that call early.
    setFont(dialogFont());

    caption_.setText(QStringLiteral("Kestrun"));
    caption_.setParent(this);
    closeButton_.setParent(this);
    closeButton_.setText(QStringLiteral("\u00D7"));
    closeButton_.setAutoRaise(true);
    closeButton_.setFocusPolicy(Qt::NoFocus);
    closeButton_.setToolTip(QStringLiteral("Close"));
    connect(&closeButton_, &QToolButton::clicked, this, &CDesktopAlertWnd::dismiss);

    icon_.setParent(this);
    icon_.setPixmap(QPixmap::fromImage(icon));
    icon_.setFixedSize(icon.size());
    icon_.setAlignment(Qt::AlignTop);

    QString shown = text;
    shown.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    body_.setText(shown);
    body_.setTextFormat(Qt::PlainText);
    body_.setAlignment(Qt::AlignLeft | Qt::AlignTop);
    body_.setTextInteractionFlags(Qt::NoTextInteraction);

    // A batch of many connections scrolls rather than outgrowing the screen.
    scroll_ = new QScrollArea(this);
    scroll_->setFrameShape(QFrame::NoFrame);
    scroll_->setWidgetResizable(true);
    // body_ is a member although the scroll area now has it as a child. Members are destroyed
    // before QWidget deletes its children, so body_ has left the scroll area by then; deleting
    // scroll_ any earlier would delete the member with it.
    scroll_->setWidget(&body_);
    scroll_->viewport()->setAutoFillBackground(false);
    // setWidget turns the label's background filling on, so it is turned off only afterwards;
    // otherwise it would cover the gradient from paintEvent.
    body_.setAutoFillBackground(false);

    auto* captionRow = new QHBoxLayout;
    captionRow->setContentsMargins(kCaptionMargins);
    captionRow->addWidget(&caption_, 1);
    captionRow->addWidget(&closeButton_);
    auto* bodyRow = new QHBoxLayout;
    bodyRow->setContentsMargins(kBodyMargins);
    bodyRow->setSpacing(kBodySpacing);
    bodyRow->addWidget(&icon_, 0, Qt::AlignTop);
    bodyRow->addWidget(scroll_, 1);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(kBorderWidth, kBorderWidth, kBorderWidth, kBorderWidth);
    column->setSpacing(0);
    column->addLayout(captionRow);
    column->addLayout(bodyRow, 1);

    fitToText();

    fadeTimer_.setInterval(settings_.animationStepMs);
    connect(&fadeTimer_, &QTimer::timeout, this, &CDesktopAlertWnd::step);
    // Starts together with the fade-in: by default that takes 10 steps of 30 ms, which leaves
    // about 2700 of the 3000 ms at full opacity.
    autoCloseTimer_.setSingleShot(true);
    autoCloseTimer_.setInterval(settings_.autoCloseMs);
    connect(&autoCloseTimer_, &QTimer::timeout, this, &CDesktopAlertWnd::dismiss);
}

void CDesktopAlertWnd::fitWithin(const QSize& area) {
    area_ = area;
    fitToText();
}

void CDesktopAlertWnd::fitToText() {
    if (!scroll_) return;  // still being built

    QFont captionFont = font();
    captionFont.setBold(true);
    caption_.setFont(captionFont);
    captionHeight_ = std::max(kMinCaptionHeight, QFontMetrics(captionFont).height() + 2);
    const int closeSide = captionHeight_ - kCaptionMargins.top() - kCaptionMargins.bottom();
    closeButton_.setFixedSize(closeSide, closeSide);
    // The caption bar keeps its height; the text takes the rest.
    caption_.setFixedHeight(closeSide);

    // The label's own size, unwrapped, holds every line whole.
    const QSize text = body_.sizeHint();
    const int lines = static_cast<int>(body_.text().count(u'\n')) + 1;
    const int textHeight = std::max(
        text.height(), std::max(lines, kMinTextLines) * body_.fontMetrics().lineSpacing() + 4);
    const QSize iconSize = icon_.size();

    const int captionWidth =
        kCaptionMargins.left() + caption_.sizeHint().width() + closeSide + kCaptionMargins.right();
    const int bodyWidth =
        kBodyMargins.left() + iconSize.width() + kBodySpacing + text.width() + kBodyMargins.right();
    int width = 2 * kBorderWidth + std::max(captionWidth, bodyWidth);
    // With an 18-pixel caption, 30 pixels of text and a 32-pixel icon, the height is 2 + 18 + 8 +
    // 32 + 10 = 70.
    int height = 2 * kBorderWidth + captionHeight_ + kBodyMargins.top() +
                 std::max(textHeight, iconSize.height()) + kBodyMargins.bottom();
    if (area_.isValid()) {
        if (height > area_.height()) {
            // The text scrolls; the scroll bar takes room beside the lines.
            height = area_.height();
            width += scroll_->verticalScrollBar()->sizeHint().width();
        }
        width = std::min(width, area_.width());
    }
    setFixedSize(width, height);
    // Before showAt there is no corner to keep. The corner is the last pixel inside the alert,
    // hence the 1: a corner at 1919 and a width of 300 put the left edge at 1620.
    if (phase_ != Phase::Hidden && phase_ != Phase::Closed) {
        move(corner_.x() - width + 1, corner_.y() - height + 1);
    }
}

// Works only on a hidden alert, so a second call neither moves it nor restarts its timers. The
// place and the zero opacity are set before show, or the alert could flash up opaque or elsewhere.
void CDesktopAlertWnd::showAt(const QPoint& corner) {
    if (phase_ != Phase::Hidden) return;
    corner_ = corner;
    move(corner.x() - width() + 1, corner.y() - height() + 1);
    setWindowOpacity(0.0);
    phase_ = Phase::FadingIn;
    stepsDone_ = 0;
    show();
    fadeTimer_.start();
    autoCloseTimer_.start();
}

// An alert already fading out or closed is left alone, and one not yet shown closes at once. Cut
// short after 4 of 10 fade-in steps, the count becomes 6; the next step makes it 7, and the
// opacity goes on from 0.4 to 0.3 of the target.
void CDesktopAlertWnd::dismiss() {
    if (phase_ == Phase::FadingOut || phase_ == Phase::Closed) return;
    autoCloseTimer_.stop();
    if (phase_ == Phase::Hidden) {
        close();
        return;
    }
    // A fade-in cut short fades out from where it got to.
    stepsDone_ = phase_ == Phase::FadingIn ? settings_.fadeSteps - stepsDone_ : 0;
    phase_ = Phase::FadingOut;
    fadeTimer_.start();
}

void CDesktopAlertWnd::step() {
    // A setting of 0 would divide by zero below; taken as 1, it ends the fade at the first tick.
    const int steps = std::max(settings_.fadeSteps, 1);
    ++stepsDone_;
    const double done = std::min(1.0, static_cast<double>(stepsDone_) / steps);
    if (phase_ == Phase::FadingIn) {
        setWindowOpacity(targetOpacity() * done);
        if (stepsDone_ >= steps) {
            fadeTimer_.stop();
            phase_ = Phase::Shown;
        }
    } else if (phase_ == Phase::FadingOut) {
        setWindowOpacity(targetOpacity() * (1.0 - done));
        if (stepsDone_ >= steps) {
            fadeTimer_.stop();
            close();
        }
    } else {
        fadeTimer_.stop();
    }
}

// The body gradient fills everything, the caption is painted over it, and the lines come last to
// stay visible. With a caption height of 18, the border is row 0, the caption rows 1 to 18 and the
// dividing line row 19.
void CDesktopAlertWnd::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    const QRect all = rect();
    QLinearGradient body(0, captionHeight_, 0, all.height());
    body.setColorAt(0, kBodyTop);
    body.setColorAt(1, kBodyBottom);
    painter.fillRect(all, body);
    QLinearGradient caption(0, 0, 0, captionHeight_);
    caption.setColorAt(0, kCaptionTop);
    caption.setColorAt(1, kCaptionBottom);
    painter.fillRect(QRect(0, 0, all.width(), captionHeight_ + 1), caption);
    painter.setPen(kBorder);
    painter.drawRect(all.adjusted(0, 0, -1, -1));
    painter.drawLine(0, captionHeight_ + 1, all.width(), captionHeight_ + 1);
}

void CDesktopAlertWnd::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    if (event->type() == QEvent::FontChange) fitToText();
}

void CDesktopAlertWnd::closeEvent(QCloseEvent* event) {
    fadeTimer_.stop();
    autoCloseTimer_.stop();
    // The phase changes before the signal goes out, so a slot that asks sees Closed, and a
    // repeated close event emits nothing more.
    if (phase_ != Phase::Closed) {
        phase_ = Phase::Closed;
        emit closed();
    }
    event->accept();
}

// Deletes the alerts directly, with no fade-out and no closed signal. Those that have already
// freed themselves are null here.
AlertStack::~AlertStack() {
    for (const QPointer<CDesktopAlertWnd>& alert : alerts_) {
        if (alert) delete alert.data();
    }
}

CDesktopAlertWnd* AlertStack::show(const QImage& icon, const QString& text,
                                   const QRect& availableArea, const AlertSettings& settings) {
    // The loop below uses the pointers unchecked, so the null ones have to go first.
    std::erase_if(alerts_, [](const QPointer<CDesktopAlertWnd>& a) { return a.isNull(); });
    auto* alert = new CDesktopAlertWnd(icon, text, settings);
    alert->fitWithin(availableArea.size());

    // Above the highest alert still open, or back at the corner when the
    // next one would not fit.
    int bottom = availableArea.bottom();
    // An open alert 70 pixels high that ends at row 1079 has its top at 1010, so the next one ends
    // at 1006.
    for (const QPointer<CDesktopAlertWnd>& open : alerts_) {
        bottom = std::min(bottom, open->geometry().top() - kGap);
    }
    if (bottom - alert->height() + 1 < availableArea.top()) bottom = availableArea.bottom();

    alerts_.emplace_back(alert);
    alert->showAt(QPoint(availableArea.right(), bottom));
    return alert;
}

// A closed alert can live on until its deferred deletion, so the phase is checked as well as the
// pointer; one that is fading out still counts as open.
std::vector<CDesktopAlertWnd*> AlertStack::open() const {
    std::vector<CDesktopAlertWnd*> result;
    for (const QPointer<CDesktopAlertWnd>& alert : alerts_) {
        if (alert && alert->phase() != CDesktopAlertWnd::Phase::Closed) {
            result.push_back(alert.data());
        }
    }
    return result;
}

}  // namespace kestrun::ui
