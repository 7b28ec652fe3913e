#include "app/console_run.h"

#include <algorithm>
#include <istream>
#include <memory>
#include <optional>
#include <ostream>

#include "app/console_text.h"
#include "app/main_thread_queue.h"
#include "app/primary_thread.h"
#include "app/run_options.h"
#include "app/update_log.h"
#include "app/wizard_bridge.h"
#include "app/wizard_model.h"
#include "env/work_texts.h"
#include "platform/single_instance.h"
#include "platform/text.h"
#include "platform/wait_app_link.h"

namespace revanto {

namespace {

size_t Utf8Length(const std::string& text) {
    size_t n = 0;
    for (char c : text) {
        n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    }
    return n;
}

// Splits a label's HTML at its line breaks.
std::vector<std::string> LabelLines(const std::string& html) {
    std::vector<std::string> lines;
    const std::string lower = AsciiLower(html);
    size_t from = 0;
    for (;;) {
        const size_t br = lower.find("<br>", from);
        lines.push_back(html.substr(from, br == std::string::npos ? std::string::npos : br - from));
        if (br == std::string::npos) {
            return lines;
        }
        from = br + 4;
    }
}

// The model as terminal lines: the module list and the grid when they are filled, each work line as it is added
// and again (in place on a terminal) when its tail changes, the notification, the wait window's text.
class ConsoleView : public WizardView {
public:
    ConsoleView(const WizardModel& model, std::ostream& out, bool ansi, TUpdateLog& log, WaitAppLink* link)
        : model_(model), out_(out), ansi_(ansi), log_(log), link_(link) {}

    // A line of our own (the console user's actions), printed as it is.
    void Say(const std::string& text) {
        out_ << text << "\n" << std::flush;
        lastPrintedWorkLine_ = -1;
    }

    void WorkLineAdded(int index) override {
        PrintLine(model_.WorkLines()[static_cast<size_t>(index)]);
        lastPrintedWorkLine_ = index;
    }
    void WorkLineChanged(int index) override {
        const std::string& line = model_.WorkLines()[static_cast<size_t>(index)];
        // On a terminal the line is rewritten in place when it is the last one shown and fits on one row;
        // otherwise it is printed again with its new tail.
        if (ansi_ && index == lastPrintedWorkLine_ && Utf8Length(RenderConsoleText(line, false)) < 80) {
            out_ << "\x1b[A\r\x1b[2K";
        }
        PrintLine(line);
        lastPrintedWorkLine_ = index;
    }
    void ModuleListFilled() override {
        for (const std::string& line : LabelLines(kLabelWelcome)) {
            PrintLine(line);
        }
        for (const std::string& line : model_.ModuleLines()) {
            Say("  " + line);
        }
    }
    void UpdatesShown() override {
        PrintLine(kLabelCaps);
        for (const WizardModel::CapsRow& row : model_.CapsRows()) {
            Say("  " + RenderConsoleText(row.Product, ansi_) + "  " + RenderConsoleText(row.Version, ansi_));
        }
    }
    void PopupChanged() override {
        if (model_.PopupShown()) {
            PrintLine(WizardModel::kPopupText);
        }
    }
    void WaitChanged() override {
        if (model_.WaitLabel() && model_.WaitLabel() != lastWaitLabel_) {
            Say(RenderConsoleText(*model_.WaitLabel(), false));
        }
        lastWaitLabel_ = model_.WaitLabel();
    }
    // The window's final close: the log is closed, then the wait application is told to end.
    void FinalClose() override {
        log_.Close();
        if (link_ != nullptr) {
            link_->SendClose();
        }
    }

private:
    void PrintLine(const std::string& html) { Say(RenderConsoleText(html, ansi_)); }

    const WizardModel& model_;
    std::ostream& out_;
    const bool ansi_;
    TUpdateLog& log_;
    WaitAppLink* link_;
    int lastPrintedWorkLine_ = -1;  // the work line that is the last line on the terminal, -1 when another is
    std::optional<std::string> lastWaitLabel_;
};

// The console user: acts when the worker polls in one of its waits, and says what it does.
void ActAsConsoleUser(WizardModel& model, ConsoleView& view) {
    const TPrimaryThread* worker = RunningWorker.load();
    if (worker == nullptr) {
        return;
    }
    const TUserMove move = NextUserMove(model, *worker);
    switch (move) {
        case TUserMove::None:
            return;
        case TUserMove::OpenAndPressNext:
            view.Say("[powiadomienie]");
            [[fallthrough]];
        case TUserMove::PressNext:
            view.Say("[Dalej]");
            break;
        case TUserMove::Close:
            view.Say("[Zamknij]");
            break;
    }
    ApplyUserMove(model, move);
}

}  // namespace

int RunConsoleUpdate(const ConsoleUpdateRun& run, std::istream& in, std::ostream& out, std::ostream& err) {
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
    WizardModel model(!commandLine.StartHidden, options.WaitApp);
    ConsoleView view(model, out, run.Ansi, log, link.get());
    model.SetView(&view);
    const bool yes = run.Yes;
    WizardBridge bridge(
        model, QueueRunner(queue),
        [&](const std::string& text, const std::string& caption, int flags) {
            return AskMessageBox(RenderConsoleText(text, false), RenderConsoleText(caption, false), flags, yes, in,
                                 out);
        },
        link.get());
    bridge.BeforeCall = [&](const std::string& name, const std::vector<std::string>&) {
        if (name == "GetWaitTag" || name == "GetActivePage") {
            ActAsConsoleUser(model, view);
        }
    };
    TPrimaryThread worker(bridge, *run.Settings, log, options, run.UpdaterPath);
    worker.Start();
    RunUntilClosed(queue, model);
    worker.Join();
    model.SetView(nullptr);
    // A database or a package that showed "BŁĄD" is a failed run for whoever scripts the update, even though the
    // run itself went on to its end.
    const std::vector<std::string>& lines = model.WorkLines();
    const bool failedStep = std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
        return line.find(kStatusError) != std::string::npos;
    });
    return worker.ErrorReported() || failedStep ? 1 : 0;
}

}  // namespace revanto
