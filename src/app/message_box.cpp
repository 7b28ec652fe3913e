#include "app/message_box.h"

#include <initializer_list>

#include "env/bridge.h"

namespace revanto {

namespace {

constexpr MessageBoxButton kOk{mb::kIdOk, "OK"};
constexpr MessageBoxButton kCancel{mb::kIdCancel, "Anuluj"};
constexpr MessageBoxButton kAbort{3, "Przerwij"};
constexpr MessageBoxButton kRetry{4, "Ponów"};
constexpr MessageBoxButton kIgnore{5, "Ignoruj"};
constexpr MessageBoxButton kYes{mb::kIdYes, "Tak"};
constexpr MessageBoxButton kNo{mb::kIdNo, "Nie"};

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

MessageBoxButton MessageBoxSpec::Affirmative() const {
    return FirstOf(Buttons, {mb::kIdYes, mb::kIdOk, kRetry.Result});
}

MessageBoxButton MessageBoxSpec::Negative() const {
    return FirstOf(Buttons, {mb::kIdNo, mb::kIdCancel, kAbort.Result});
}

MessageBoxSpec DecodeMessageBoxFlags(int flags) {
    MessageBoxSpec spec;
    switch (flags & 0xF) {
        case 0x1:
            spec.Buttons = {kOk, kCancel};
            break;
        case 0x2:
            spec.Buttons = {kAbort, kRetry, kIgnore};
            break;
        case 0x3:
            spec.Buttons = {kYes, kNo, kCancel};
            break;
        case 0x4:
            spec.Buttons = {kYes, kNo};
            break;
        case 0x5:
            spec.Buttons = {kRetry, kCancel};
            break;
        default:
            spec.Buttons = {kOk};
            break;
    }
    switch (flags & 0xF0) {
        case mb::kIconError:
            spec.Icon = MessageBoxIcon::Error;
            break;
        case mb::kIconQuestion:
            spec.Icon = MessageBoxIcon::Question;
            break;
        case mb::kIconExclamation:
            spec.Icon = MessageBoxIcon::Warning;
            break;
        case mb::kIconInformation:
            spec.Icon = MessageBoxIcon::Information;
            break;
        default:
            break;
    }
    const size_t defaultIndex = static_cast<size_t>((flags & 0xF00) >> 8);
    spec.DefaultButton = defaultIndex < spec.Buttons.size() ? defaultIndex : 0;
    return spec;
}

}  // namespace revanto
