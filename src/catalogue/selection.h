#pragma once
// The second half of the catalogue stage: which installed item gets which catalogue entry.

#include <memory>
#include <string>
#include <vector>

#include "env/installation.h"

namespace revanto {

class Bridge;
class LogSink;

// The catalogue entries in document order; a slot becomes null when its entry is given to an item.
using TUpdateCapList = std::vector<std::unique_ptr<TUpdateCap>>;

inline constexpr const char* kNoUpdatesMessage = "Brak uaktualnień dla tego komputera.";

// What the selection decided for each item, for tools that explain it.
enum class SelectionOutcome {
    Chosen,             // the item holds an entry
    NoEntry,            // no entry with the item's signature was left for it
    NotNewer,           // entries with its signature were there, none newer (and Force did not apply)
    ConnectorMismatch,  // it had an entry and lost it to the connector rule
};
const char* SelectionOutcomeText(SelectionOutcome outcome);

struct SelectionTrace {
    std::vector<TUpdateCap> Entries;      // the catalogue as it was handed over, in document order
    std::vector<SelectionOutcome> Items;  // one per installed item, in list order
    std::string MismatchLine;             // the connector-mismatch log line, empty when the rule held
};

// Attaches entries to the installed items:
// 1. each entry in document order goes to the first item in list order with exactly the same signature (letter
//    case counts) for which it qualifies: the entry is newer than the installed version, or `force` is set and
//    the item is not the updater itself (the signature of the updater's own version information); a later
//    qualifying entry replaces an earlier one; a given entry loses its Sygnatura text;
// 2. the connector rule: every item except a program without a connector version of its own must end up on one
//    connector version (its entry's, else its own; 0 is not yet known). On a mismatch the line
//    "! Niezgodna wersja łącznika. Sygnatura=... vL=..., FV.WersjaLacznika=..., UpdateCap->WersjaLacznika=..."
//    is logged and every item under the rule loses its entry;
// 3. the entries not given away are destroyed (`entries` is left empty).
// When no item holds an entry, throws EKvException of kind 3 (kNoUpdatesMessage). Otherwise closes the wait window
// and has the grid of available updates filled, both through the bridge. `trace`, when given, records the outcome
// of every item (also when the kind-3 outcome is thrown).
void SelectUpdates(TUpdateCapList& entries, TModulList& modules, bool force, LogSink& log, Bridge& bridge,
                   SelectionTrace* trace = nullptr);

}  // namespace revanto
