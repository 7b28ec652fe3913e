/*
 * Shows the updater's HTML-like texts on a text console and plays the user's part there.
 * RenderConsoleText turns the few tags it knows into ANSI SGR sequences, or drops them when ansi
 * is off. ConsoleWindow prints work lines, module lists, update rows and popups as the headless
 * window reports them, and on a terminal rewrites a changed last line in place. ConsoleBridge
 * answers the worker's UI calls by pressing buttons and asks message-box questions on the input
 * stream. RunConsoleUpdate takes the single-instance guard, builds log, optional wait-app link,
 * queue, window, bridge and worker, runs the queue until the window closes, then joins the worker.
 */
#include "app/console_bridge.h"

#include <cctype>
#include <istream>
#include <memory>
#include <optional>
#include <ostream>

#include "app/main_thread_queue.h"
#include "app/primary_thread.h"
#include "app/run_options.h"
#include "app/update_log.h"
#include "env/installation.h"
#include "platform/single_instance.h"
#include "platform/wait_app_link.h"

namespace revanto {

// ---------------------------------------------------------------------------------------------------------------
// Text

namespace {

// Each byte is cast to unsigned char before std::tolower, because a negative char (any byte of a
// UTF-8 letter) is undefined input to it.
std::string Lower(std::string_view text) {
    std::string result(text);
    for (char& c : result) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return result;
}

// The value of an attribute in a tag's text (quoted or bare), empty when absent.
std::string AttributeValue(std::string_view tag, std::string_view name) {
    // Names are searched in a lowered copy, so callers must pass them in lower case; positions
    // match the original because lowering keeps the length, and the value is cut from the original
    // to keep its case.
    const std::string lower = Lower(tag);
    size_t at = 0;
    for (;;) {
        at = lower.find(name, at);
        if (at == std::string::npos) {
            return {};
        }
        // A whole attribute name: preceded by a blank, followed by "=" (blanks allowed around it).
        size_t p = at + name.size();
        // An attribute name must follow whitespace: for "font bgcolor=x" the search for "color"
        // first hits inside "bgcolor", after a 'g', and moves on. Only spaces, not tabs, are
        // skipped around the '='.
        const bool starts = at > 0 && std::isspace(static_cast<unsigned char>(lower[at - 1]));
        while (p < tag.size() && tag[p] == ' ') {
            ++p;
        }
        if (!starts || p >= tag.size() || tag[p] != '=') {
            at += name.size();
            continue;
        }
        ++p;
        while (p < tag.size() && tag[p] == ' ') {
            ++p;
        }
        // A quoted value runs to the same quote character, or to the end of the tag when it is
        // unclosed: color="#FF0000" gives #FF0000. A bare value ends at the next space.
        if (p < tag.size() && (tag[p] == '"' || tag[p] == '\'')) {
            const size_t end = tag.find(tag[p], p + 1);
            return std::string(tag.substr(p + 1, end == std::string_view::npos ? std::string_view::npos : end - p - 1));
        }
        const size_t end = tag.find(' ', p);
        return std::string(tag.substr(p, end == std::string_view::npos ? std::string_view::npos : end - p));
    }
}

// The SGR parameters of a colour: a Delphi colour name or #RRGGBB; empty when unknown.
std::string AnsiColour(const std::string& colour, bool background) {
    struct Named {
        const char* name;
        int code;
    };
    // Foreground SGR codes; a background adds 10, so clred gives 91 as text colour and 101 as
    // background.
    static constexpr Named kNames[] = {
        {"clblack", 30},  {"clmaroon", 31}, {"clgreen", 32},   {"clolive", 33}, {"clnavy", 34},  {"clpurple", 35},
        {"clteal", 36},   {"clsilver", 37}, {"clgray", 90},    {"clgrey", 90},  {"clred", 91},   {"cllime", 92},
        {"clyellow", 93}, {"clblue", 94},   {"clfuchsia", 95}, {"claqua", 96},  {"clwhite", 97},
    };
    const std::string lower = Lower(colour);
    for (const Named& n : kNames) {
        if (lower == n.name) {
            return std::to_string(n.code + (background ? 10 : 0));
        }
    }
    // The colour is lowered first, so hex digits of either case pass; "#FF8000" gives
    // "38;2;255;128;0". std::stoi cannot throw because every digit was checked.
    if (lower.size() == 7 && lower[0] == '#' && lower.find_first_not_of("0123456789abcdef", 1) == std::string::npos) {
        const auto part = [&](int i) { return std::to_string(std::stoi(lower.substr(1 + 2 * i, 2), nullptr, 16)); };
        return std::string(background ? "48" : "38") + ";2;" + part(0) + ";" + part(1) + ";" + part(2);
    }
    return {};
}

// fg and bg hold SGR parameter strings from AnsiColour, empty for the terminal's default; the
// defaulted == lets the renderer emit a sequence only when the style changes.
struct TextStyle {
    std::string fg;
    std::string bg;
    bool bold = false;
    bool operator==(const TextStyle&) const = default;
};

std::string Sgr(const TextStyle& style) {
    // Every sequence starts with reset 0 so colours of the previous style never linger: bold red
    // text gives "\x1b[0;1;91m".
    std::string sgr = "\x1b[0";
    if (style.bold) {
        sgr += ";1";
    }
    if (!style.fg.empty()) {
        sgr += ";" + style.fg;
    }
    if (!style.bg.empty()) {
        sgr += ";" + style.bg;
    }
    return sgr + "m";
}

size_t Utf8Length(const std::string& text) {
    size_t n = 0;
    for (char c : text) {
        // Counts code points by skipping continuation bytes (10xxxxxx): "zł" is three bytes and
        // counts 2.
        n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    }
    return n;
}

// Splits a label's HTML at its line breaks.
std::vector<std::string> LabelLines(const std::string& html) {
    std::vector<std::string> lines;
    size_t from = 0;
    for (;;) {
        // Matches "<br>" in any case but only in this exact form, so "<br/>" does not split; text
        // without a break gives one line, and empty text one empty line.
        const size_t br = Lower(html).find("<br>", from);
        lines.push_back(html.substr(from, br == std::string::npos ? std::string::npos : br - from));
        if (br == std::string::npos) {
            return lines;
        }
        from = br + 4;
    }
}

}  // namespace

std::string RenderConsoleText(const std::string& html, bool ansi) {
    static constexpr std::pair<std::string_view, std::string_view> kEntities[] = {
        {"&lt;", "<"}, {"&gt;", ">"}, {"&amp;", "&"}, {"&quot;", "\""}, {"&nbsp;", " "},
    };
    std::string out;
    // A stack of font styles; the base entry is never popped, so back() is always valid. Bold is a
    // flag, not stacked, so nested <b> ends at the first </b>.
    std::vector<TextStyle> styles(1);
    bool bold = false;
    TextStyle emitted;
    // Emits an SGR sequence only when the wanted style differs from the one last written, then the
    // text.
    const auto put = [&](std::string_view text) {
        TextStyle current = styles.back();
        current.bold = bold;
        if (ansi && current != emitted) {
            out += Sgr(current);
            emitted = current;
        }
        out += text;
    };
    size_t i = 0;
    while (i < html.size()) {
        const char c = html[i];
        if (c == '<') {
            const size_t end = html.find('>', i);
            if (end == std::string::npos) {
                break;  // an unclosed tag hides the rest, as in the log
            }
            const std::string_view tag = std::string_view(html).substr(i + 1, end - i - 1);
            // The tag name is its text up to the first space, lowered; tags not handled below are
            // dropped without output.
            const std::string name = Lower(tag.substr(0, tag.find(' ')));
            if (name == "font") {
                TextStyle style = styles.back();
                if (std::string fg = AnsiColour(AttributeValue(tag, "color"), false); !fg.empty()) {
                    style.fg = fg;
                }
                if (std::string bg = AnsiColour(AttributeValue(tag, "bgcolor"), true); !bg.empty()) {
                    style.bg = bg;
                }
                styles.push_back(style);
            } else if (name == "/font") {
                if (styles.size() > 1) {
                    styles.pop_back();
                }
            } else if (name == "b") {
                bold = true;
            } else if (name == "/b") {
                bold = false;
            } else if (name == "br" || name == "br/") {
                // A line break becomes a space, so the rendered text stays on one console line.
                put(" ");
            }
            i = end + 1;
            continue;
        }
        if (c == '&') {
            // Only the five listed entities are decoded; any other '&' falls through and is
            // printed as a plain character.
            bool decoded = false;
            for (const auto& [entity, text] : kEntities) {
                if (std::string_view(html).substr(i).starts_with(entity)) {
                    put(text);
                    i += entity.size();
                    decoded = true;
                    break;
                }
            }
            if (decoded) {
                continue;
            }
        }
        // Text is copied byte by byte, so UTF-8 sequences pass through unchanged.
        put(std::string_view(&html[i], 1));
        ++i;
    }
    // The closing reset is written only when a non-default style was emitted, leaving plain text
    // free of escapes.
    if (ansi && emitted != TextStyle{}) {
        out += "\x1b[0m";
    }
    return out;
}

int AskMessageBox(const std::string& text, const std::string& caption, int flags, bool yes, std::istream& in,
                  std::ostream& out) {
    struct Button {
        const char* label;  // the first letter is the key
        int id;
    };
    std::vector<Button> buttons;
    // The low four bits of the Windows flags pick the button set; anything not listed gets a
    // single OK.
    switch (flags & 0xF) {
        case 0x1:
            buttons = {{"OK", mb::kIdOk}, {"Anuluj", mb::kIdCancel}};
            break;
        case 0x2:
            buttons = {{"Przerwij", 3}, {"Ponów", 4}, {"Ignoruj", 5}};
            break;
        case 0x3:
            buttons = {{"Tak", mb::kIdYes}, {"Nie", mb::kIdNo}, {"Anuluj", mb::kIdCancel}};
            break;
        case mb::kYesNo:
            buttons = {{"Tak", mb::kIdYes}, {"Nie", mb::kIdNo}};
            break;
        case 0x5:
            buttons = {{"Ponów", 4}, {"Anuluj", mb::kIdCancel}};
            break;
        default:
            buttons = {{"OK", mb::kIdOk}};
            break;
    }
    const auto find = [&](std::initializer_list<int> ids) {
        for (int id : ids) {
            for (const Button& b : buttons) {
                if (b.id == id) {
                    return b;
                }
            }
        }
        return buttons.front();
    };
    // The first id in each list that the set holds, else its first button: Yes/No/Cancel gives Yes
    // and No; Abort/Retry/Ignore gives Retry (4) and Abort (3).
    const Button affirmative = find({mb::kIdYes, mb::kIdOk, 4});
    const Button negative = find({mb::kIdNo, mb::kIdCancel, 3});

    out << "\n" << (caption.empty() ? std::string() : caption + ": ") << text << "\n";
    // A single button is shown and returned without reading input.
    if (buttons.size() == 1) {
        out << "[" << buttons.front().label << "]\n";
        return buttons.front().id;
    }
    std::string prompt;
    for (const Button& b : buttons) {
        prompt += std::string(prompt.empty() ? "" : " / ") + "(" +
                  static_cast<char>(std::tolower(static_cast<unsigned char>(b.label[0]))) + ")" + (b.label + 1);
    }
    // With yes set, the affirmative answer is printed as if typed and returned without reading.
    if (yes) {
        out << prompt << ": " << affirmative.label << "\n";
        return affirmative.id;
    }
    for (;;) {
        out << prompt << ": " << std::flush;
        std::string answer;
        // End of input or a read failure answers with the negative button.
        if (!std::getline(in, answer)) {
            out << negative.label << "\n";
            return negative.id;
        }
        const std::string lower = Lower(answer);
        for (const Button& b : buttons) {
            const std::string label = Lower(b.label);
            // An answer matches a button by full label, by its first letter, or "y"/"yes" for Yes;
            // buttons are tried in order, so a letter two labels share picks the earlier one, and
            // an empty or unknown answer asks again.
            if (!lower.empty() && (lower == label || (lower.size() == 1 && lower[0] == label[0]) ||
                                   (b.id == mb::kIdYes && (lower == "y" || lower == "yes")))) {
                return b.id;
            }
        }
    }
}

// ---------------------------------------------------------------------------------------------------------------
// ConsoleWindow

ConsoleWindow::ConsoleWindow(bool visible, bool waitApp, std::ostream& out, bool ansi)
    : HeadlessWindow(visible, waitApp), out_(out), ansi_(ansi) {}

void ConsoleWindow::Say(const std::string& text) {
    out_ << text << "\n" << std::flush;
    // Any other output leaves the last work line no longer directly above the cursor, so in-place
    // rewriting is turned off until a work line is printed again.
    lastPrintedWorkLine_ = -1;
}

void ConsoleWindow::PrintLine(const std::string& html) {
    Say(RenderConsoleText(html, ansi_));
}

void ConsoleWindow::OnWorkLineAdded(int index) {
    PrintLine(WorkLines()[static_cast<size_t>(index)]);
    lastPrintedWorkLine_ = index;
}

void ConsoleWindow::OnWorkLineChanged(int index) {
    const std::string& line = WorkLines()[static_cast<size_t>(index)];
    // On a terminal the line is rewritten in place when it is the last one shown and fits on one row; otherwise it
    // is printed again with its new tail.
    if (ansi_ && index == lastPrintedWorkLine_ && Utf8Length(RenderConsoleText(line, false)) < 80) {
        out_ << "\x1b[A\r\x1b[2K";
    }
    PrintLine(line);
    lastPrintedWorkLine_ = index;
}

void ConsoleWindow::OnModuleListFilled() {
    // The welcome label is split at its <br> tags so each part gets its own console line.
    for (const std::string& line : LabelLines(kLabelWelcome)) {
        PrintLine(line);
    }
    for (const std::string& line : ModuleLines()) {
        Say("  " + line);
    }
}

void ConsoleWindow::OnUpdatesShown() {
    PrintLine(kLabelCaps);
    for (const CapsRow& row : CapsRows()) {
        Say("  " + RenderConsoleText(row.Product, ansi_) + "  " + RenderConsoleText(row.Version, ansi_));
    }
}

void ConsoleWindow::OnPopupShown(const std::string& html) {
    PrintLine(html);
}

// ---------------------------------------------------------------------------------------------------------------
// ConsoleBridge

ConsoleBridge::ConsoleBridge(MainThreadQueue& queue, ConsoleWindow& window, WaitAppLink* link, bool yes,
                             std::istream& in, std::ostream& out)
    : HeadlessBridge(queue, window, link), window_(window), yes_(yes), in_(in), out_(out) {}

void ConsoleBridge::OnCall(const std::string& name, const std::vector<std::string>& args) {
    // These two calls are the moments at which the console plays the user; ShowWait prints its
    // first argument only when the window is visible and exactly two arguments came.
    if (name == "GetWaitTag" || name == "GetActivePage") {
        ActAsUser();
    } else if (name == "ShowWait" && window_.IsVisible() && args.size() == 2) {
        window_.Say(RenderConsoleText("Proszę czekać. " + args[0], false));
    }
}

void ConsoleBridge::ActAsUser() {
    // No worker running means there is nothing to answer, so no move is made.
    const TPrimaryThread* worker = RunningWorker.load();
    if (worker == nullptr) {
        return;
    }
    const TUserMove move = NextUserMove(window_, *worker);
    switch (move) {
        case TUserMove::None:
            return;
        case TUserMove::OpenAndPressNext:
            window_.Say("[powiadomienie]");
            [[fallthrough]];
        case TUserMove::PressNext:
            window_.Say("[Dalej]");
            break;
        case TUserMove::Close:
            window_.Say("[Zamknij]");
            break;
    }
    // The wait label is compared before and after the move and printed only when it is present and
    // changed, so the same label is not repeated.
    const std::optional<std::string> waitBefore = window_.WaitLabel();
    ApplyUserMove(window_, move);
    if (window_.WaitLabel() && window_.WaitLabel() != waitBefore) {
        window_.Say(RenderConsoleText(*window_.WaitLabel(), false));
    }
}

int ConsoleBridge::AnswerMessageBox(const std::string& text, const std::string& caption, int flags) {
    // Text and caption are rendered without ANSI sequences for the prompt.
    return AskMessageBox(RenderConsoleText(text, false), RenderConsoleText(caption, false), flags, yes_, in_, out_);
}

// ---------------------------------------------------------------------------------------------------------------
// The run

namespace {

// The window's final close: the log is closed, then the wait application is told to end.
class ConsoleRunWindow : public ConsoleWindow {
public:
    ConsoleRunWindow(bool visible, bool waitApp, std::ostream& out, bool ansi, TUpdateLog& log, WaitAppLink* link)
        : ConsoleWindow(visible, waitApp, out, ansi), log_(log), link_(link) {}

protected:
    // The log is closed before the wait application is told to end; link_ is null when no wait
    // application was asked for or it could not be connected.
    void OnFinalClose() override {
        log_.Close();
        if (link_ != nullptr) {
            link_->SendClose();
        }
    }

private:
    TUpdateLog& log_;
    WaitAppLink* link_;
};

}  // namespace

int RunConsoleUpdate(const ConsoleUpdateRun& run, std::istream& in, std::ostream& out, std::ostream& err) {
    // The guard lives until this function returns, so it covers the whole run; a second instance
    // or a refused guard returns 1 before the log is opened.
    SingleInstanceGuard guard(run.RuntimeDir);
    if (guard.AnotherIsRunning()) {
        err << kAlreadyRunningMessage << "\n";
        return 1;
    }
    if (guard.Refused()) {
        // A runtime folder another user controls: as KvUpdate does, the run does not start without its guard.
        err << guard.Problem() << "\n";
        return 1;
    }
    TUpdateLog log(run.LogDir);
    const TCommandLine commandLine = ParseRunOptions(run.Parameters);
    const TRunOptions& options = commandLine.Options;

    std::unique_ptr<WaitAppLink> link;
    if (options.WaitApp) {
        link = std::make_unique<WaitAppLink>(run.RuntimeDir, run.WaitAppProgram);
        if (!link->Connect()) {
            link.reset();  // the run goes on without the link
        }
    }
    MainThreadQueue queue;
    ConsoleRunWindow window(!commandLine.StartHidden, options.WaitApp, out, run.Ansi, log, link.get());
    ConsoleBridge bridge(queue, window, link.get(), run.Yes, in, out);
    // run.Settings is dereferenced, so it must not be null.
    TPrimaryThread worker(bridge, *run.Settings, log, options, run.UpdaterPath);
    worker.Start();
    // The queue runs on this thread until the window closes; the worker is joined afterwards,
    // before the bridge, window and log it uses are destroyed.
    RunUntilClosed(queue, window);
    worker.Join();
    return worker.ErrorReported() ? 1 : 0;
}

}  // namespace revanto
