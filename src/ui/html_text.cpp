/*
 * Turns the wizard's HTML fragments into Qt rich text and draws them. TranslateDelphiColours
 * rewrites colour names through a regular expression and the Delphi colour table, and DisplayHtml
 * also strips the "<>" markers; labels and the item delegate both show text through DisplayHtml.
 * The delegate builds a fresh QTextDocument for every paint, size hint and anchor lookup. Prepare
 * lays that document out and finds its origin, so paint and AnchorAt agree on where the text lies.
 */
#include "ui/html_text.h"

#include <QAbstractTextDocumentLayout>
#include <QApplication>
#include <QLabel>
#include <QPainter>
#include <QRegularExpression>
#include <QTextDocument>
#include <algorithm>
#include <cctype>

#include "app/delphi_colours.h"

namespace revanto {

namespace {

// The name is looked up as UTF-8; null means it is not in the table, and the caller then leaves
// that match as it is.
const char* HtmlColourOf(const QString& name) {
    const QByteArray text = name.toUtf8();
    const DelphiColour* colour = FindDelphiColour(std::string_view(text.constData(), static_cast<size_t>(text.size())));
    return colour != nullptr ? colour->Html : nullptr;
}

// The page rendered by a document: no margin of its own, the widget's font.
void SetUpDocument(QTextDocument& document, const QFont& font, const QString& html) {
    // With no margin the document's size is the text's size, which the centring and idealWidth
    // below rely on.
    document.setDocumentMargin(0);
    document.setDefaultFont(font);
    document.setHtml(html);
}

constexpr int kTextIndent = 2;  // pixels between an item's left edge and its text

}  // namespace

std::string TranslateDelphiColours(std::string_view html) {
    // COLOR= or BGCOLOR= (any letter case), an optional quote, a name starting with "cl".
    static const QRegularExpression pattern(QStringLiteral(R"(((?:bg)?color\s*=\s*)(["']?)(cl[a-z]+))"),
                                            QRegularExpression::CaseInsensitiveOption);
    const QString text = QString::fromUtf8(html.data(), static_cast<qsizetype>(html.size()));
    QString result;
    // `done` is how far `text` has been copied into `result`; each replaced name copies the text
    // before it, then the HTML colour, then moves `done` past the name.
    qsizetype done = 0;
    for (auto it = pattern.globalMatch(text); it.hasNext();) {
        const QRegularExpressionMatch match = it.next();
        const char* colour = HtmlColourOf(match.captured(3));
        if (colour == nullptr) {
            // `done` does not move here, so an unknown name is copied unchanged with the next
            // chunk.
            continue;
        }
        // Only group 3, the name, is replaced; the attribute and any quote are kept.
        result += QStringView(text).mid(done, match.capturedStart(3) - done);
        result += QLatin1String(colour);
        done = match.capturedEnd(3);
    }
    // The tail after the last replacement, or the whole text when nothing was replaced.
    result += QStringView(text).mid(done);
    return result.toStdString();
}

QString DisplayHtml(std::string_view html) {
    QString text = QString::fromStdString(TranslateDelphiColours(html));
    text.remove(QStringLiteral("<>"));
    return text;
}

QLabel* MakeHtmlLabel(QWidget* parent, const char* objectName, std::string_view html) {
    auto* label = new QLabel(parent);
    label->setObjectName(QString::fromLatin1(objectName));
    label->setTextFormat(Qt::RichText);
    label->setWordWrap(true);
    label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    label->setText(DisplayHtml(html));
    return label;
}

HtmlItemDelegate::HtmlItemDelegate(QObject* parent, int itemHeight, bool showSelection)
    : QStyledItemDelegate(parent), itemHeight_(itemHeight), showSelection_(showSelection) {}

void HtmlItemDelegate::Prepare(QTextDocument& document, const QStyleOptionViewItem& option, const QModelIndex& index,
                               QPointF& origin) const {
    SetUpDocument(document, option.font, DisplayHtml(index.data(Qt::DisplayRole).toString().toStdString()));
    const qreal height = document.size().height();
    // Example: a rect 20 high and a document 14 high put the text 3 pixels down; text taller than
    // the rect starts at the top.
    origin = QPointF(option.rect.left() + kTextIndent,
                     option.rect.top() + std::max<qreal>(0, (option.rect.height() - height) / 2));
}

void HtmlItemDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const {
    const bool selected = showSelection_ && (option.state & QStyle::State_Selected);
    QTextDocument document;
    QPointF origin;
    Prepare(document, option, index, origin);

    painter->save();
    painter->fillRect(option.rect, selected ? option.palette.highlight() : QBrush(Qt::white));
    // Text wider or taller than the item would otherwise draw over its neighbours.
    painter->setClipRect(option.rect);
    painter->translate(origin);
    QAbstractTextDocumentLayout::PaintContext context;
    // Text without a colour of its own is black, or the highlighted-text colour on a selected item.
    context.palette.setColor(QPalette::Text, selected ? option.palette.color(QPalette::HighlightedText) : Qt::black);
    document.documentLayout()->draw(painter, context);
    painter->restore();
}

QSize HtmlItemDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const {
    QTextDocument document;
    SetUpDocument(document, option.font, DisplayHtml(index.data(Qt::DisplayRole).toString().toStdString()));
    // The height is always itemHeight_, whatever the text's height.
    return QSize(static_cast<int>(document.idealWidth()) + 2 * kTextIndent, itemHeight_);
}

QString HtmlItemDelegate::AnchorAt(const QStyleOptionViewItem& option, const QModelIndex& index,
                                   QPoint position) const {
    QTextDocument document;
    QPointF origin;
    Prepare(document, option, index, origin);
    // The point is moved into document coordinates by the same origin that paint translates by.
    return document.documentLayout()->anchorAt(QPointF(position) - origin);
}

}  // namespace revanto
