#pragma once
// TupdatefWait: the small window the wizard shows during long steps. Besides its text it carries the hand-over
// value to the primary worker: its integer tag (10 once the user has pressed "Dalej" on the start page, 0 for an
// ordinary wait).

#include <QWidget>
#include <string>
#include <string_view>

class QLabel;

namespace revanto {

class TupdatefWait : public QWidget {
public:
    static constexpr int kClientWidth = 283;
    static constexpr int kClientHeight = 46;

    // A frameless, fixed-size tool window that stays on top, owned by `owner` (destroyed with it). Hidden; tag 0.
    explicit TupdatefWait(QWidget* owner);

    // The label's HTML fragment (drawn with its colour names translated).
    void SetLabel(std::string_view html);
    const std::string& LabelHtml() const { return labelHtml_; }
    int Tag() const { return tag_; }
    void SetTag(int tag) { tag_ = tag; }

    // Shows the window (not modal) centred on the owner.
    void ShowCentred();

protected:
    // The close handler does nothing: a close by the keyboard only hides the window, which keeps its tag, and the
    // next ShowWait shows it again.
    void closeEvent(QCloseEvent* event) override;

private:
    QLabel* Label;
    std::string labelHtml_;
    int tag_ = 0;
};

}  // namespace revanto
