/*
 * Table-driven tests of SelectUpdates, which matches catalogue entries to installed items by
 * signature and hands each chosen entry over to its item. Each case is built from compact specs by
 * MakeItems and MakeEntries. Selection then runs against a RecordingLog, a ScriptedBridge over a
 * MainThreadQueue, and a SelectionTrace. The test checks each item in list order for the version
 * of the attached entry and its traced outcome, then checks the single connector-mismatch log line
 * and the bridge calls. The catalogue list is emptied in every case, and a kueNoUpdate exception
 * means "nothing chosen", so all checks run after that exception is caught.
 */
#include "catalogue/selection.h"
#include "fixtures/recording_log.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/main_thread_queue.h"
#include "env/kv_exception.h"
#include "fixtures/scripted_bridge.h"
#include "platform/log_sink.h"
#include "revanto/build_info.h"

namespace revanto {
namespace {

using fixtures::RecordingLog;

// An installed item: "sygnatura version connector", a program when `program` is set.
struct ItemSpec {
    std::string sygnatura;
    TkvVersionNumber version;
    // The connector defaults to 0. The AConnectorOfZeroIsNotYetKnown case expects such an item to
    // take no part in the connector rule, so it causes no mismatch against a neighbour on 6.
    int32_t connector = 0;
    bool program = false;
};

// One catalogue entry. Its signature is matched against the item's signature with letter case
// counted, so "mod_a" never matches "MOD_A".
struct EntrySpec {
    std::string sygnatura;
    TkvVersionNumber version;
    int32_t connector = 0;
};

// What the selection must leave: for each item, the version of its entry (nullopt: none) and its outcome.
struct Expected {
    // nullopt means the item must end with a null UpdateCap; a value is the exact version the
    // attached entry must carry.
    std::optional<TkvVersionNumber> version;
    SelectionOutcome outcome;
};

// One row of the table. `name` becomes the gtest parameter suffix through the lambda at the end of
// INSTANTIATE_TEST_SUITE_P, so it must stay a valid identifier and be unique.
struct SelectionCase {
    const char* name;
    std::vector<ItemSpec> items;
    std::vector<EntrySpec> entries;
    bool force;
    // Holds one Expected per item in the same order as `items`; the test asserts that the two
    // sizes match before indexing.
    std::vector<Expected> expected;
    std::string logLine;  // the connector-mismatch line, empty when none is expected
};

// The ForceNeverOffersTheUpdaterItsOwnVersion case relies on this: with force set, an entry under
// this signature at the installed version still ends as NotNewer. A strictly newer one is offered
// even without force.
const char* kOwn = build::kSignature;  // the updater's own signature
constexpr TkvVersionNumber V(int a, int b, int c, int d) {
    return {a, b, c, d};
}

// Items keep the spec order, so expected[i] and trace.Items[i] line up with items[i]. Each item is
// owned by the list through a unique_ptr, and its ProductName is derived from the signature.
TModulList MakeItems(const std::vector<ItemSpec>& wanted) {
    TModulList items;
    for (const ItemSpec& want : wanted) {
        auto item = std::make_unique<TModul>();
        item->Sygnatura = want.sygnatura;
        item->ProductName = "Produkt " + want.sygnatura;
        item->FileVersion = want.version;
        item->WersjaLacznika = want.connector;
        item->IsProgram = want.program;
        items.push_back(std::move(item));
    }
    return items;
}

// Every entry gets the same nonzero Size. No test here checks Size; the selection logic only sees
// signature, version and connector vary.
TUpdateCapList MakeEntries(const std::vector<EntrySpec>& wanted) {
    TUpdateCapList entries;
    for (const EntrySpec& want : wanted) {
        auto cap = std::make_unique<TUpdateCap>();
        cap->Sygnatura = want.sygnatura;
        cap->Version = want.version;
        cap->WersjaLacznika = want.connector;
        cap->Size = 1000;
        entries.push_back(std::move(cap));
    }
    return entries;
}

class SelectUpdatesTable : public ::testing::TestWithParam<SelectionCase> {};

TEST_P(SelectUpdatesTable, AttachesTheEntriesThatApply) {
    const SelectionCase& c = GetParam();
    MainThreadQueue queue;  // constructed here: the bridge's calls run at once on this thread
    fixtures::ScriptedBridge bridge(queue);
    RecordingLog log;
    TModulList items = MakeItems(c.items);
    TUpdateCapList entries = MakeEntries(c.entries);
    // Collects one outcome per item, the mismatch line and a copy of the catalogue as handed over.
    // All three are checked below, and the last by the next test.
    SelectionTrace trace;

    bool noUpdates = false;
    try {
        SelectUpdates(entries, items, c.force, log, bridge, &trace);
    } catch (const EKvException& e) {
        EXPECT_EQ(e.Kind, TKUEType::kueNoUpdate);
        EXPECT_STREQ(e.what(), "Brak uaktualnień dla tego komputera.");
        noUpdates = true;
    }

    EXPECT_TRUE(entries.empty()) << "entries not chosen are destroyed";
    ASSERT_EQ(items.size(), c.expected.size());
    // The trace must hold an outcome for every item, chosen or not, in item order.
    ASSERT_EQ(trace.Items.size(), c.expected.size());
    bool anyChosen = false;
    for (size_t i = 0; i < items.size(); ++i) {
        SCOPED_TRACE("item " + std::to_string(i));
        if (c.expected[i].version) {
            ASSERT_NE(items[i]->UpdateCap, nullptr);
            EXPECT_EQ(items[i]->UpdateCap->Version, *c.expected[i].version);
            EXPECT_EQ(items[i]->UpdateCap->Sygnatura, "") << "a given entry drops its own signature";
            anyChosen = true;
        } else {
            EXPECT_EQ(items[i]->UpdateCap, nullptr);
        }
        // Outcomes are compared as their texts so that a failure prints readable names instead of
        // enum values.
        EXPECT_EQ(SelectionOutcomeText(trace.Items[i]), std::string(SelectionOutcomeText(c.expected[i].outcome)));
    }
    // The exception must be thrown exactly when no item received an entry. For example,
    // ConnectorMismatchEmptiesTheOffer does not throw, because the KORVENA program keeps its
    // entry.
    EXPECT_EQ(noUpdates, !anyChosen);

    if (c.logLine.empty()) {
        EXPECT_TRUE(log.Lines().empty());
    } else {
        EXPECT_EQ(log.Lines(), std::vector<std::string>{c.logLine});
    }
    // The trace's copy of the mismatch line must equal what was logged; both are empty when no
    // mismatch is expected.
    EXPECT_EQ(trace.MismatchLine, c.logLine);

    // On success the wait window is closed and the grid filled, in that order; the kind-3 outcome does neither.
    const std::vector<std::string> calls = bridge.CallNames();
    if (anyChosen) {
        EXPECT_EQ(calls, (std::vector<std::string>{"CloseWait", "ShowAvailableUpdates"}));
        EXPECT_FALSE(bridge.Model().CapsRows().empty());
    } else {
        EXPECT_TRUE(calls.empty());
    }
}

using O = SelectionOutcome;

// The connector cases expect the following rule. Every item with a nonzero connector is taken at
// its entry's connector if it has one, otherwise at its own, and all of these must agree. On a
// mismatch, every such item holding an entry loses it and is marked ConnectorMismatch. For
// example, MOD_A gets entry connector 8 and MOD_B stays at 7, so MOD_A is dropped and the line
// shows vL=8 with "?" for MOD_B's missing entry.
INSTANTIATE_TEST_SUITE_P(
    Cases, SelectUpdatesTable,
    ::testing::Values(
        SelectionCase{"NewerEntryIsOffered",
                      {{"MOD_A", V(1, 0, 0, 0), 5}},
                      {{"MOD_A", V(1, 0, 0, 1), 5}},
                      false,
                      {{V(1, 0, 0, 1), O::Chosen}}},
        SelectionCase{"SameVersionIsNotOffered",
                      {{"MOD_A", V(1, 2, 3, 4), 5}},
                      {{"MOD_A", V(1, 2, 3, 4), 5}},
                      false,
                      {{std::nullopt, O::NotNewer}}},
        SelectionCase{"SameVersionWithForceIsOffered",
                      {{"MOD_A", V(1, 2, 3, 4), 5}},
                      {{"MOD_A", V(1, 2, 3, 4), 5}},
                      true,
                      {{V(1, 2, 3, 4), O::Chosen}}},
        SelectionCase{"ForceNeverOffersTheUpdaterItsOwnVersion",
                      {{"MOD_A", V(1, 0, 0, 0), 5}, {kOwn, V(2, 5, 17, 69), 5}},
                      {{"MOD_A", V(1, 0, 0, 0), 5}, {kOwn, V(2, 5, 17, 69), 5}},
                      true,
                      {{V(1, 0, 0, 0), O::Chosen}, {std::nullopt, O::NotNewer}}},
        SelectionCase{"ANewerUpdaterIsOfferedWithoutForce",
                      {{kOwn, V(2, 5, 17, 69), 5}},
                      {{kOwn, V(2, 5, 18, 0), 5}},
                      false,
                      {{V(2, 5, 18, 0), O::Chosen}}},
        SelectionCase{"OlderEntryOnlyWithForce",
                      {{"MOD_A", V(3, 0, 0, 0), 5}},
                      {{"MOD_A", V(2, 9, 9, 9), 5}},
                      false,
                      {{std::nullopt, O::NotNewer}}},
        SelectionCase{"OlderEntryWithForce",
                      {{"MOD_A", V(3, 0, 0, 0), 5}},
                      {{"MOD_A", V(2, 9, 9, 9), 5}},
                      true,
                      {{V(2, 9, 9, 9), O::Chosen}}},
        SelectionCase{"VersionsCompareAsSignedNumbersMemberByMember",
                      {{"MOD_A", V(1, 10, 0, 0), 5}},
                      {{"MOD_A", V(1, 9, 99, 99), 5}, {"MOD_A", V(1, 10, 0, -1), 5}},
                      false,
                      {{std::nullopt, O::NotNewer}}},
        SelectionCase{"SignatureDifferingOnlyInLetterCaseIsNotOffered",
                      {{"MOD_A", V(1, 0, 0, 0), 5}},
                      {{"mod_a", V(9, 0, 0, 0), 5}},
                      false,
                      {{std::nullopt, O::NoEntry}}},
        SelectionCase{"TwoNewerEntriesTheLaterInDocumentOrderWins",
                      {{"MOD_A", V(1, 0, 0, 0), 5}},
                      {{"MOD_A", V(1, 5, 0, 0), 5}, {"MOD_A", V(1, 2, 0, 0), 5}},
                      false,
                      {{V(1, 2, 0, 0), O::Chosen}}},
        SelectionCase{"TwoItemsSameSignatureOnlyTheFirstGetsTheEntry",
                      {{"MOD_A", V(1, 0, 0, 0), 5}, {"MOD_A", V(1, 0, 0, 0), 5}},
                      {{"MOD_A", V(2, 0, 0, 0), 5}},
                      false,
                      {{V(2, 0, 0, 0), O::Chosen}, {std::nullopt, O::NoEntry}}},
        SelectionCase{"TwoItemsSameSignatureTheEntryGoesToTheFirstItQualifiesFor",
                      {{"MOD_A", V(3, 0, 0, 0), 5}, {"MOD_A", V(1, 0, 0, 0), 5}},
                      {{"MOD_A", V(2, 0, 0, 0), 5}},
                      false,
                      {{std::nullopt, O::NotNewer}, {V(2, 0, 0, 0), O::Chosen}}},
        SelectionCase{
            "ConnectorMismatchEmptiesTheOffer",
            {{"KORVENA", V(3, 0, 0, 0), 0, true}, {"MOD_A", V(1, 0, 0, 0), 7}, {"MOD_B", V(1, 0, 0, 0), 7}},
            {{"KORVENA", V(3, 1, 0, 0), 0}, {"MOD_A", V(1, 1, 0, 0), 7}, {"MOD_B", V(1, 1, 0, 0), 8}},
            false,
            {{V(3, 1, 0, 0), O::Chosen}, {std::nullopt, O::ConnectorMismatch}, {std::nullopt, O::ConnectorMismatch}},
            "! Niezgodna wersja łącznika. Sygnatura=MOD_B vL=7, FV.WersjaLacznika=7, "
            "UpdateCap->WersjaLacznika=8"},
        SelectionCase{"ConnectorMismatchAgainstAnItemWithoutEntryShowsAQuestionMark",
                      {{"MOD_A", V(1, 0, 0, 0), 7}, {"MOD_B", V(1, 0, 0, 0), 7}},
                      {{"MOD_A", V(1, 1, 0, 0), 8}},
                      false,
                      {{std::nullopt, O::ConnectorMismatch}, {std::nullopt, O::NoEntry}},
                      "! Niezgodna wersja łącznika. Sygnatura=MOD_B vL=8, FV.WersjaLacznika=7, "
                      "UpdateCap->WersjaLacznika=?"},
        SelectionCase{"ProgramWithConnectorTakesPartInTheRule",
                      {{"KORVENA", V(3, 0, 0, 0), 3, true}, {"MOD_A", V(1, 0, 0, 0), 3}},
                      {{"KORVENA", V(3, 1, 0, 0), 4}},
                      false,
                      {{std::nullopt, O::ConnectorMismatch}, {std::nullopt, O::NoEntry}},
                      "! Niezgodna wersja łącznika. Sygnatura=MOD_A vL=4, FV.WersjaLacznika=3, "
                      "UpdateCap->WersjaLacznika=?"},
        SelectionCase{"ModuleWithoutEntryAndModuleWithEntryOnTheSameConnector",
                      {{"MOD_A", V(1, 0, 0, 0), 5}, {"MOD_B", V(1, 0, 0, 0), 4}},
                      {{"MOD_B", V(1, 1, 0, 0), 5}},
                      false,
                      {{std::nullopt, O::NoEntry}, {V(1, 1, 0, 0), O::Chosen}}},
        SelectionCase{"AConnectorOfZeroIsNotYetKnown",
                      {{"MOD_A", V(1, 0, 0, 0), 0}, {"MOD_B", V(1, 0, 0, 0), 6}},
                      {{"MOD_B", V(1, 1, 0, 0), 6}},
                      false,
                      {{std::nullopt, O::NoEntry}, {V(1, 1, 0, 0), O::Chosen}}},
        SelectionCase{"EmptyCatalogue", {{"MOD_A", V(1, 0, 0, 0), 5}}, {}, false, {{std::nullopt, O::NoEntry}}},
        SelectionCase{"NoNewerVersionAnywhere",
                      {{"KORVENA", V(3, 0, 0, 0), 0, true}, {"MOD_A", V(1, 0, 0, 0), 5}},
                      {{"KORVENA", V(3, 0, 0, 0), 0}, {"MOD_A", V(0, 9, 0, 0), 5}, {"OTHER", V(9, 0, 0, 0), 5}},
                      false,
                      {{std::nullopt, O::NotNewer}, {std::nullopt, O::NotNewer}}}),
    [](const ::testing::TestParamInfo<SelectionCase>& info) { return std::string(info.param.name); });

// The catalogue list itself is emptied by selection, so the trace is the only place the
// handed-over entries remain. Even "OTHER", which matches no item, stays there in document order.
TEST(SelectUpdates, TheTraceKeepsTheCatalogueAsHandedOver) {
    MainThreadQueue queue;
    fixtures::ScriptedBridge bridge(queue);
    RecordingLog log;
    TModulList items = MakeItems({{"MOD_A", V(1, 0, 0, 0), 5}});
    TUpdateCapList entries = MakeEntries({{"MOD_A", V(1, 1, 0, 0), 5}, {"OTHER", V(2, 0, 0, 0), 5}});
    SelectionTrace trace;
    SelectUpdates(entries, items, false, log, bridge, &trace);
    ASSERT_EQ(trace.Entries.size(), 2u);
    EXPECT_EQ(trace.Entries[0].Sygnatura, "MOD_A");
    EXPECT_EQ(trace.Entries[1].Sygnatura, "OTHER");
    EXPECT_EQ(trace.Entries[1].Version, V(2, 0, 0, 0));
}

TEST(SelectUpdates, AnEntryAlreadyHeldIsReplaced) {
    // An item that still holds an entry from before gets the new one in its place.
    MainThreadQueue queue;
    fixtures::ScriptedBridge bridge(queue);
    RecordingLog log;
    TModulList items = MakeItems({{"MOD_A", V(1, 0, 0, 0), 5}});
    items[0]->UpdateCap = std::make_unique<TUpdateCap>();
    items[0]->UpdateCap->Version = V(1, 0, 0, 5);
    TUpdateCapList entries = MakeEntries({{"MOD_A", V(1, 1, 0, 0), 5}});
    // Called without a trace argument, so the trace pointer is optional.
    SelectUpdates(entries, items, false, log, bridge);
    ASSERT_NE(items[0]->UpdateCap, nullptr);
    EXPECT_EQ(items[0]->UpdateCap->Version, V(1, 1, 0, 0));
}

}  // namespace
}  // namespace revanto
