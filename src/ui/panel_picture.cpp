/*
 * Paints the wizard's left-panel emblem on each repaint, only with QPainter calls: a vertical
 * gradient background, two arcs with arrow heads round a small box, two lines of text, three
 * translucent ribbons at the foot and a one-pixel edge on the right. Horizontal positions and the
 * ribbons follow the widget's size, but the emblem's centre stays 78 pixels from the top.
 */
#include "ui/panel_picture.h"

#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QtMath>
#include <cmath>

namespace revanto {

TPanelPicture::TPanelPicture(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("Image2"));
}

void TPanelPicture::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const qreal w = width();
    const qreal h = height();

    QLinearGradient sky(0, 0, 0, h);
    sky.setColorAt(0.0, QColor(0xdc, 0xe8, 0xf6));
    sky.setColorAt(0.45, Qt::white);
    sky.setColorAt(1.0, Qt::white);
    p.fillRect(rect(), sky);

    // Two arcs with arrow heads round the centre of the emblem.
    const QPointF centre(w / 2, 78);
    const qreal radius = 30;
    const QColor blue(0x2f, 0x6d, 0xb5);
    const QColor green(0x3f, 0x9a, 0x4f);
    const QRectF circle(centre.x() - radius, centre.y() - radius, 2 * radius, 2 * radius);
    auto arrow = [&](qreal startDegrees, const QColor& colour) {
        p.setPen(QPen(colour, 7, Qt::SolidLine, Qt::FlatCap));
        p.setBrush(Qt::NoBrush);
        // Qt arc angles are in sixteenths of a degree, counted counter-clockwise from three
        // o'clock. Start 20 gives 320 and the 140-degree span gives 2240, so the two calls cover
        // 20 to 160 and 200 to 340 degrees, with two 40-degree gaps.
        p.drawArc(circle, static_cast<int>(startDegrees * 16), static_cast<int>(140 * 16));
        // The head at the arc's end, pointing along the turn.
        const qreal end = qDegreesToRadians(startDegrees + 140);
        // The y term is subtracted because screen rows grow downwards, while the arc's angles are
        // counted upwards.
        const QPointF tip(centre.x() + radius * std::cos(end), centre.y() - radius * std::sin(end));
        const QPointF along(std::sin(end), std::cos(end));  // direction of travel (counter-clockwise)
        const QPointF outward(std::cos(end), -std::sin(end));
        QPainterPath head;
        // The head is a triangle: its point lies 9 pixels along `along` from the arc's end, and
        // its base is 2 pixels back and 18 pixels wide across the arc.
        head.moveTo(tip + along * 9);
        head.lineTo(tip + outward * 9 - along * 2);
        head.lineTo(tip - outward * 9 - along * 2);
        head.closeSubpath();
        p.setPen(Qt::NoPen);
        p.setBrush(colour);
        p.drawPath(head);
    };
    arrow(20, blue);
    arrow(200, green);

    // The package inside.
    const QRectF box(centre.x() - 11, centre.y() - 9, 22, 20);
    p.setPen(QPen(QColor(0x8a, 0x6a, 0x3c), 1.2));
    p.setBrush(QColor(0xe3, 0xc0, 0x8a));
    p.drawRect(box);
    p.drawLine(QPointF(box.left(), box.top() + 6), QPointF(box.right(), box.top() + 6));
    p.drawLine(QPointF(centre.x(), box.top()), QPointF(centre.x(), box.top() + 6));

    // The name under the emblem.
    QFont font = p.font();
    font.setBold(true);
    font.setPointSizeF(10.5);
    p.setFont(font);
    p.setPen(blue);
    p.drawText(QRectF(0, centre.y() + radius + 12, w, 20), Qt::AlignHCenter | Qt::AlignTop, QStringLiteral("Revanto"));
    font.setBold(false);
    font.setPointSizeF(7);
    p.setFont(font);
    p.setPen(QColor(0x70, 0x7a, 0x88));
    p.drawText(QRectF(0, centre.y() + radius + 31, w, 16), Qt::AlignHCenter | Qt::AlignTop, QStringLiteral("Korvena"));

    // Light ribbons rising at the foot of the panel.
    for (int i = 0; i < 3; ++i) {
        QPainterPath ribbon;
        // The bases are h - 20, h - 36 and h - 52. Each ribbon is 6 pixels thick at both side
        // edges (base + 26 to base + 32 on the left, base - 10 to base - 4 on the right). The
        // alpha is 45, 60 and 75.
        const qreal base = h - 20 - i * 16;
        ribbon.moveTo(0, base + 26);
        ribbon.cubicTo(w * 0.35, base - 4, w * 0.65, base + 30, w, base - 10);
        ribbon.lineTo(w, base - 4);
        ribbon.cubicTo(w * 0.65, base + 36, w * 0.35, base + 2, 0, base + 32);
        ribbon.closeSubpath();
        QColor colour = i == 1 ? green : blue;
        colour.setAlpha(45 + i * 15);
        p.setPen(Qt::NoPen);
        p.setBrush(colour);
        p.drawPath(ribbon);
    }

    // The panel's edge towards the pages.
    p.setRenderHint(QPainter::Antialiasing, false);
    p.setPen(QColor(0xc6, 0xd0, 0xdc));
    p.drawLine(width() - 1, 0, width() - 1, height());
}

}  // namespace revanto
