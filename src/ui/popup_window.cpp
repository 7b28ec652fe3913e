/*
 * Implements the hidden-run notification: a fixed 207 x 150 tool window that paints banded
 * shading, a border and an HTML document. paintEvent draws the document at TextRect's origin, and
 * AnchorAt maps window points into those same coordinates. Mouse moves use this to switch the
 * cursor over links, and a left release on a link goes to OnAnchorClick.
 */
#include "ui/popup_window.h"

#include <QAbstractTextDocumentLayout>
#include <QEvent>
#include <QImage>
#include <QMouseEvent>
#include <QPainter>
#include <algorithm>

#include "ui/html_text.h"
#include "ui/window_caption.h"

namespace revanto {

namespace {

const QColor kBorderColour(120, 118, 150);

}  // namespace

QImage ContainerPicture(std::string_view name) {
    // Empty names and names containing '/' give a null image, so a name can only reach a picture
    // directly under the :/pictures/ prefix.
    if (name.empty() || name.find('/') != std::string_view::npos) {
        return QImage();
    }
    return QImage(QStringLiteral(":/pictures/") + QString::fromUtf8(name.data(), static_cast<qsizetype>(name.size())));
}

QVariant TPopupNotification::Document::loadResource(int type, const QUrl& name) {
    if (type == QTextDocument::ImageResource) {
        const QImage picture = ContainerPicture(name.toString().toStdString());
        if (!picture.isNull()) {
            return picture;
        }
    }
    // The base loader is never called, so nothing but container pictures is ever resolved.
    return QVariant();  // nothing from files or the network
}

TPopupNotification::TPopupNotification()
    : QWidget(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint) {
    setObjectName(QStringLiteral("Popup1"));
    SetExactCaption(*this, QString());  // no caption text
    setFixedSize(kWidth, kHeight);
    // A notification does not take the keyboard from what the user is doing.
    setAttribute(Qt::WA_ShowWithoutActivating);
    setMouseTracking(true);
    document_.setDocumentMargin(0);
    document_.setDefaultFont(font());
    document_.setTextWidth(TextRect().width());
}

QPoint TPopupNotification::PlacementIn(const QRect& workArea) {
    // QRect::right() is the last column inside; the work area's right edge lies one further.
    const int right = workArea.x() + workArea.width();
    const int bottom = workArea.y() + workArea.height();
    // For example, a work area at (0, 0) sized 1920 x 1040 gives (1711, 890): the right edge lands
    // at 1918 and the bottom at 1040.
    return QPoint(right - kWidth - 2, bottom - kHeight);
}

void TPopupNotification::SetText(const std::string& html) {
    html_ = html;
    document_.setHtml(DisplayHtml(html));
    update();
}

QRect TPopupNotification::TextRect() const {
    const int inset = kBorder + kTextMargin;
    return QRect(inset, inset, kWidth - 2 * inset, kHeight - 2 * inset);
}

QColor TPopupNotification::ShadeAt(int y) {
    // The step whose band holds row y; band i covers the rows from i * h / steps up to (i + 1) * h / steps.
    int step = ((y + 1) * kShadeSteps + kHeight - 1) / kHeight - 1;
    step = std::clamp(step, 0, kShadeSteps - 1);
    const QColor top = ShadeTop();
    const QColor bottom = ShadeBottom();
    // Interpolates with integers from step 0 (ShadeTop) to step 99 (ShadeBottom). For red running
    // from 179 to 255, step 50 gives 179 + 76 * 50 / 99 = 217.
    auto channel = [&](int from, int to) { return from + (to - from) * step / (kShadeSteps - 1); };
    return QColor(channel(top.red(), bottom.red()), channel(top.green(), bottom.green()),
                  channel(top.blue(), bottom.blue()));
}

QString TPopupNotification::AnchorAt(QPoint position) const {
    const QRect text = TextRect();
    if (!text.contains(position)) {
        return QString();
    }
    return document_.documentLayout()->anchorAt(QPointF(position - text.topLeft()));
}

void TPopupNotification::paintEvent(QPaintEvent*) {
    QPainter p(this);
    // The shading in bands, as the notification has always been drawn, rather than a smooth gradient.
    for (int step = 0; step < kShadeSteps; ++step) {
        // The band bounds use the same floor division that ShadeAt inverts, so each band's top row
        // maps back to its own step. Bands are one or two rows tall.
        const int top = step * kHeight / kShadeSteps;
        const int bottom = (step + 1) * kHeight / kShadeSteps;
        p.fillRect(QRect(0, top, kWidth, bottom - top), ShadeAt(top));
    }
    p.setPen(Qt::NoPen);
    p.setBrush(kBorderColour);
    p.drawRect(0, 0, kWidth, kBorder);
    p.drawRect(0, kHeight - kBorder, kWidth, kBorder);
    p.drawRect(0, 0, kBorder, kHeight);
    p.drawRect(kWidth - kBorder, 0, kBorder, kHeight);

    const QRect text = TextRect();
    p.setClipRect(text);
    p.translate(text.topLeft());
    QAbstractTextDocumentLayout::PaintContext context;
    context.palette = palette();
    context.palette.setColor(QPalette::Text, palette().color(QPalette::WindowText));
    context.clip = QRectF(0, 0, text.width(), text.height());
    document_.documentLayout()->draw(&p, context);
}

void TPopupNotification::mouseMoveEvent(QMouseEvent* event) {
    // Moves arrive without a button held only because the constructor turned on mouse tracking.
    setCursor(AnchorAt(event->position().toPoint()).isEmpty() ? Qt::ArrowCursor : Qt::PointingHandCursor);
    QWidget::mouseMoveEvent(event);
}

void TPopupNotification::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton) {
        const QString anchor = AnchorAt(event->position().toPoint());
        // A left release over a link is consumed only when a handler is set; otherwise the base
        // handler gets it.
        if (!anchor.isEmpty() && OnAnchorClick) {
            OnAnchorClick(anchor.toStdString());
            return;
        }
    }
    QWidget::mouseReleaseEvent(event);
}

void TPopupNotification::changeEvent(QEvent* event) {
    if (event->type() == QEvent::FontChange) {
        // The document keeps its own default font, so a font change on the widget is copied into
        // it.
        document_.setDefaultFont(font());
    }
    QWidget::changeEvent(event);
}

}  // namespace revanto
