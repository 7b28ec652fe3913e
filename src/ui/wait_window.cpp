#include "ui/wait_window.h"

#include <QCloseEvent>
#include <QLabel>

#include "ui/html_text.h"
#include "ui/window_caption.h"

namespace revanto {

TupdatefWait::TupdatefWait(QWidget* owner)
    : QWidget(owner, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint) {
    setObjectName(QStringLiteral("updatefWait"));
    SetExactCaption(*this, QString());  // no caption text
    setFixedSize(kClientWidth, kClientHeight);
    if (owner != nullptr) {
        setFont(owner->font());  // a window does not inherit its owner's font by itself
    }
    setAutoFillBackground(true);
    QPalette colours = palette();
    colours.setColor(QPalette::Window, Qt::white);
    setPalette(colours);

    // The label fills the window; its single fixed frame stands in for the window's own.
    Label = MakeHtmlLabel(this, "Label", "");
    Label->setGeometry(0, 0, kClientWidth, kClientHeight);
    Label->setAlignment(Qt::AlignHCenter | Qt::AlignVCenter);
    Label->setFrameShape(QFrame::Box);
    Label->setLineWidth(1);
    Label->setMargin(4);
}

void TupdatefWait::SetLabel(std::string_view html) {
    labelHtml_ = std::string(html);
    Label->setText(DisplayHtml(html));
}

void TupdatefWait::ShowCentred() {
    if (const QWidget* owner = parentWidget()) {
        const QRect ownerFrame = owner->frameGeometry();
        move(ownerFrame.center() - QPoint(width() / 2, height() / 2));
    }
    show();
}

void TupdatefWait::closeEvent(QCloseEvent* event) {
    event->accept();
}

}  // namespace revanto
