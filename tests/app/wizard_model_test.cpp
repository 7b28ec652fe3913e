/*
 * Tests WizardModel, the state behind the update wizard: its page, the caption and state of Next,
 * the wait window's tag and label, the work lines, the grid rows of available updates and the
 * popup. Item and Offer build the module lists it is fed. A module counts as having an update only
 * once Offer has given it an UpdateCap. The first constructor flag decides whether the run is
 * visible, which the popup tests show. The second turns on wait-app mode.
 */
#include "app/wizard_model.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "app/primary_thread.h"
#include "env/installation.h"

namespace revanto {
namespace {

std::unique_ptr<TModul> Item(const std::string& name, bool program, const std::string& sygnatura = "") {
    auto item = std::make_unique<TModul>();
    item->ProductName = name;
    item->IsProgram = program;
    item->Sygnatura = sygnatura;
    item->FileVersion = TkvVersionNumber{5, 2, 0, 17};
    return item;
}

// Complete is the download percentage shown on the work line. The table treats 101 as a wrong
// checksum, which shows no percentage.
void Offer(TModul& item, TkvVersionNumber version, int complete = 0) {
    item.UpdateCap = std::make_unique<TUpdateCap>();
    item.UpdateCap->Version = version;
    item.UpdateCap->Complete = complete;
}

TEST(WizardModel, AfterCreation) {
    WizardModel w(true, false);
    EXPECT_EQ(w.ActivePage(), "tsStart");
    EXPECT_EQ(w.NextCaption(), "Dalej");
    EXPECT_FALSE(w.NextEnabled());
    EXPECT_EQ(w.GetWaitTag(), 0);
    EXPECT_EQ(w.CapsRows().size(), 1u);
    EXPECT_FALSE(w.Closed());
}

// SetWorkLineSuffix cuts the line at its first "<>" marker, or adds one if there is none, then
// appends a blank and the suffix. For example, "a<>b<>c" with "x" gives "a<> x". An index outside
// the lines is ignored.
TEST(WizardModel, WorkLineSuffix) {
    struct Case {
        const char* line;
        const char* suffix;
        const char* result;
    };
    const Case cases[] = {
        {"Pobieranie", "OK", "Pobieranie<> OK"},
        {"Pobieranie<> 45 %", "<FONT COLOR=\"clGreen\">OK</FONT>", "Pobieranie<> <FONT COLOR=\"clGreen\">OK</FONT>"},
        {"a<>b<>c", "x", "a<> x"},  // cut at the first marker
        {"<>", "", "<> "},
    };
    for (const Case& c : cases) {
        WizardModel w(true, false);
        const int index = w.AddWorkLine(c.line);
        w.SetWorkLineSuffix(index, c.suffix);
        EXPECT_EQ(w.WorkLines().at(0), c.result) << c.line;
    }
    WizardModel w(true, false);
    w.AddWorkLine("one");
    w.SetWorkLineSuffix(1, "x");   // an index equal to the count
    w.SetWorkLineSuffix(-1, "x");  // a negative one
    EXPECT_EQ(w.WorkLines(), std::vector<std::string>{"one"});
}

// Next stays disabled until a module list is filled in. Pressing it then opens the wait window
// with tag 10 and disables both the Close item and Next.
TEST(WizardModel, DalejOnTheStartPageHandsOverTag10Once) {
    WizardModel w(true, false);
    w.PressNext();  // disabled: nothing
    EXPECT_EQ(w.GetWaitTag(), 0);
    TModulList modules;
    modules.push_back(Item("Korvena", true));
    w.FillModuleList(modules);
    EXPECT_EQ(w.ModuleLines(), std::vector<std::string>{"Program Korvena 5.2.0.17"});
    EXPECT_TRUE(w.NextEnabled());
    w.PressNext();
    EXPECT_EQ(w.GetWaitTag(), 10);
    EXPECT_EQ(w.WaitLabel(), "<P align=\"center\">Proszę czekać. Sprawdzanie dostępnych aktualizacji...</P>");
    EXPECT_FALSE(w.CloseItemEnabled());
    EXPECT_FALSE(w.NextEnabled());
    // The worker's wait replaces the tag with 0. Next is still disabled, so the second press
    // changes nothing.
    w.ShowWait("inny tekst", 0);  // a second press would have no effect; the worker's wait may replace it
    w.PressNext();
    EXPECT_EQ(w.GetWaitTag(), 0);
    w.CloseWait();
    EXPECT_EQ(w.GetWaitTag(), 0);
    EXPECT_TRUE(w.CloseItemEnabled());
    // CloseWait without a wait window only re-enables the Close item.
    w.CloseWait();
    // After CloseWait no wait label is left.
    EXPECT_FALSE(w.WaitLabel());
}

// Only modules with an offer become rows. The second module has none, so two rows remain. If
// nothing is offered, the page and Next stay as they were.
TEST(WizardModel, AvailableUpdatesFillTheGridAndMoveToTheCapsPage) {
    TModulList modules;
    modules.push_back(Item("Korvena", true, "Belmora_Korvena%L1%"));
    modules.push_back(Item("Kadry", false, "Belmora_Kadry%L1%"));
    modules.push_back(Item("Revanto", false, "Belmora_KvUpdate%L1%"));
    WizardModel w(true, false);
    w.ShowAvailableUpdates(modules);  // nothing chosen: nothing changes
    EXPECT_EQ(w.ActivePage(), "tsStart");
    EXPECT_FALSE(w.NextEnabled());

    Offer(*modules[0], {5, 3, 0, 1});
    Offer(*modules[2], {2, 6, 0, 12});
    w.ShowAvailableUpdates(modules);
    EXPECT_EQ(w.ActivePage(), "tsCaps");
    EXPECT_TRUE(w.NextEnabled());
    ASSERT_EQ(w.CapsRows().size(), 2u);
    EXPECT_EQ(w.CapsRows()[0].Product, "Korvena");
    EXPECT_EQ(w.CapsRows()[0].Version, "<A HREF=\"Belmora_Korvena%L1%\">5.3.0.1</A>");
    EXPECT_EQ(w.CapsRows()[1].Version, "<A HREF=\"Belmora_KvUpdate%L1%\">2.6.0.12</A>");
    EXPECT_FALSE(w.PopupShown());
    w.PressNext();
    EXPECT_EQ(w.ActivePage(), "tsWork");
    EXPECT_EQ(w.NextCaption(), "Zamknij");
    EXPECT_FALSE(w.NextEnabled());  // until the installation enables it again
}

// A hidden run announces updates with a popup, and clicking it shows the window. In wait-app mode
// the caps page opens without a popup.
TEST(WizardModel, HiddenRunAnnouncesUpdatesExceptInWaitAppMode) {
    TModulList modules;
    modules.push_back(Item("Korvena", true));
    Offer(*modules[0], {5, 3, 0, 1});
    WizardModel silent(false, false);
    silent.ShowAvailableUpdates(modules);
    EXPECT_TRUE(silent.PopupShown());
    EXPECT_EQ(silent.ActivePage(), "tsCaps");
    silent.ClickPopup();
    EXPECT_TRUE(silent.IsVisible());
    EXPECT_FALSE(silent.PopupShown());
    EXPECT_TRUE(silent.NextEnabled());

    WizardModel waitApp(false, true);
    waitApp.ShowAvailableUpdates(modules);
    EXPECT_FALSE(waitApp.PopupShown());
    EXPECT_EQ(waitApp.ActivePage(), "tsCaps");
}

// An offered module gets the index of a new work line after the existing ones, and a module
// without an offer gets -1. A second call rewrites those lines in place and adds none.
TEST(WizardModel, DownloadProgressLines) {
    TModulList modules;
    modules.push_back(Item("Korvena", true));
    modules.push_back(Item("Kadry", false));
    modules.push_back(Item("Bez uaktualnienia", false));
    Offer(*modules[0], {5, 3, 0, 1}, 45);
    Offer(*modules[1], {5, 3, 0, 2}, 101);  // checksum wrong: no percentage
    WizardModel w(true, false);
    w.AddWorkLine("earlier line");
    w.ShowDownloadProgress(modules);
    EXPECT_EQ(modules[0]->WorkLine, 1);
    EXPECT_EQ(modules[1]->WorkLine, 2);
    EXPECT_EQ(modules[2]->WorkLine, -1);
    EXPECT_EQ(w.WorkLines(), (std::vector<std::string>{"earlier line", "* Program Korvena<> 45 %", "* Moduł Kadry"}));
    modules[0]->UpdateCap->Complete = 100;
    w.ShowDownloadProgress(modules);
    EXPECT_EQ(w.WorkLines().size(), 3u);
    EXPECT_EQ(w.WorkLines()[1], "* Program Korvena<> 100 %");
}

// With no worker running, a close request finishes at once and arms no timer.
TEST(WizardModel, ClosingWithoutAWorkerClosesAtOnce) {
    ASSERT_EQ(RunningWorker.load(), nullptr);
    WizardModel w(true, false);
    w.RequestClose();
    EXPECT_TRUE(w.Closed());
    EXPECT_FALSE(w.CloseTimerArmed());
}

}  // namespace
}  // namespace revanto
