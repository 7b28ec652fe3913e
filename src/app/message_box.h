#pragma once
// The Windows message-box flags the stages pass (env/bridge.h, mb::), decoded once for every front end: which
// buttons the box has, in order, with their results and their Polish labels, which icon, which button is the
// default, and which answer means going on.

#include <cstddef>
#include <string>
#include <vector>

namespace revanto {

struct MessageBoxButton {
    int Result;         // mb::kIdOk, mb::kIdYes... (Abort 3, Retry 4, Ignore 5)
    const char* Label;  // "OK", "Tak", "Nie", "Anuluj", "Przerwij", "Ponów", "Ignoruj"
};

enum class MessageBoxIcon { None, Error, Question, Warning, Information };

struct MessageBoxLayout {
    std::vector<MessageBoxButton> Buttons;  // never empty
    MessageBoxIcon Icon = MessageBoxIcon::None;
    size_t DefaultButton = 0;  // an index into Buttons
    // The button of one who goes on (Yes, else OK, else Retry) and of one who does not (No, else Cancel, else
    // Abort; the only button of a box with one).
    MessageBoxButton Affirmative() const;
    MessageBoxButton Negative() const;
};

// The buttons from the low four bits (0 OK, 1 OK/Cancel, 2 Abort/Retry/Ignore, 3 Yes/No/Cancel, 4 Yes/No,
// 5 Retry/Cancel; anything else OK), the icon from the next four (0x10 error, 0x20 question, 0x30 warning,
// 0x40 information), the default button from the next four (0x100 the second...; one past the last: the first).
MessageBoxLayout DecodeMessageBoxFlags(int flags);

}  // namespace revanto
