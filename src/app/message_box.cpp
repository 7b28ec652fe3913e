/*
 * Turns the message-box flags the stages pass into a layout the front ends can draw: the flag bits
 * pick a fixed button set, an icon and a default button, and the Affirmative and Negative picks
 * read that button set back by result. The button constants below are the only source of results
 * and labels, so each front end shows the same buttons with the same answers.
 */
#include "app/message_box.h"

#include <initializer_list>

#include "env/bridge.h"

namespace revanto {

namespace {

constexpr MessageBoxButton kOk{mb::kIdOk, "OK"};
constexpr MessageBoxButton kCancel{mb::kIdCancel, "Anuluj"};
// Abort, Retry and Ignore carry their numeric results directly, while the other buttons take
// theirs from mb::.
constexpr MessageBoxButton kAbort{3, "Przerwij"};
constexpr MessageBoxButton kRetry{4, "Ponów"};
constexpr MessageBoxButton kIgnore{5, "Ignoruj"};
constexpr MessageBoxButton kYes{mb::kIdYes, "Tak"};
constexpr MessageBoxButton kNo{mb::kIdNo, "Nie"};

// Searches by priority of result, not by button order, so the first result in `results` that any
// button has wins. Falls back to the first button, which needs `buttons` to be non-empty.
MessageBoxButton FirstOf(const std::vector<MessageBoxButton>& buttons, std::initializer_list<int> results) {
    for (int result : results) {
        for (const MessageBoxButton& button : buttons) {
            if (button.Result == result) {
                return button;
            }
        }
    }
    return buttons.front();
}

}  // namespace

MessageBoxButton MessageBoxLayout::Affirmative() const {
    // Yes/No/Cancel gives Yes and Abort/Retry/Ignore gives Retry; a single OK gives OK.
    return FirstOf(Buttons, {mb::kIdYes, mb::kIdOk, kRetry.Result});
}

MessageBoxButton MessageBoxLayout::Negative() const {
    // Retry/Cancel gives Cancel; for a lone OK nothing matches and the fallback returns OK itself.
    return FirstOf(Buttons, {mb::kIdNo, mb::kIdCancel, kAbort.Result});
}

MessageBoxLayout DecodeMessageBoxFlags(int flags) {
    MessageBoxLayout layout;
    switch (flags & 0xF) {
        case 0x1:
            layout.Buttons = {kOk, kCancel};
            break;
        case 0x2:
            layout.Buttons = {kAbort, kRetry, kIgnore};
            break;
        case 0x3:
            layout.Buttons = {kYes, kNo, kCancel};
            break;
        case 0x4:
            layout.Buttons = {kYes, kNo};
            break;
        case 0x5:
            layout.Buttons = {kRetry, kCancel};
            break;
        default:
            layout.Buttons = {kOk};
            break;
    }
    switch (flags & 0xF0) {
        case mb::kIconError:
            layout.Icon = MessageBoxIcon::Error;
            break;
        case mb::kIconQuestion:
            layout.Icon = MessageBoxIcon::Question;
            break;
        case mb::kIconExclamation:
            layout.Icon = MessageBoxIcon::Warning;
            break;
        case mb::kIconInformation:
            layout.Icon = MessageBoxIcon::Information;
            break;
        default:
            break;
    }
    // For flags 0x103 the buttons are Yes/No/Cancel and (0x103 & 0xF00) >> 8 = 1 selects No; an
    // index of 3 or more there falls back to 0.
    const size_t defaultIndex = static_cast<size_t>((flags & 0xF00) >> 8);
    layout.DefaultButton = defaultIndex < layout.Buttons.size() ? defaultIndex : 0;
    return layout;
}

}  // namespace revanto
