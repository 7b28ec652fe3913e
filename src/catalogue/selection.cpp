/*
 * Decides which installed item receives which catalogue entry, then reports the result.
 * SelectUpdates makes three passes over the module list. It hands entries to items with matching
 * signatures, applies the connector rule through FindConnectorMismatch, and then records each
 * item's outcome before throwing the no-update exception or passing the list to the bridge.
 * Entries move by ownership into TModul::UpdateCap, so a slot that was given away is null
 * afterwards.
 */
#include "catalogue/selection.h"

#include "env/bridge.h"
#include "env/kv_exception.h"
#include "platform/log_sink.h"

namespace revanto {

namespace {

// A program whose version information names no connector version stands outside the connector rule.
bool UnderConnectorRule(const TModul& item) {
    // Every item with a nonzero connector version is under the rule; only a program with version 0
    // is exempt.
    return !(item.IsProgram && item.WersjaLacznika == 0);
}

int32_t TargetConnector(const TModul& item) {
    // An item holding an entry is judged by the version it will be updated to, otherwise by what
    // is installed.
    return item.UpdateCap ? item.UpdateCap->WersjaLacznika : item.WersjaLacznika;
}

// The first item under the rule whose target differs from the one found before it; null when all agree.
const TModul* FindConnectorMismatch(const TModulList& modules, int32_t& vL) {
    vL = 0;  // not yet known
    for (const auto& item : modules) {
        if (!UnderConnectorRule(*item)) {
            continue;
        }
        const int32_t target = TargetConnector(*item);
        // Example: targets 0, 7, 7, 8 in list order leave vL at 0, set it to 7, match, then return
        // the fourth item with vL = 7. A target of 0 met after vL is known counts as a mismatch.
        if (vL == 0) {
            vL = target;  // a target of 0 leaves it unknown
        } else if (target != vL) {
            return item.get();
        }
    }
    return nullptr;
}

}  // namespace

const char* SelectionOutcomeText(SelectionOutcome outcome) {
    switch (outcome) {
        case SelectionOutcome::Chosen:
            return "chosen";
        case SelectionOutcome::NoEntry:
            return "no entry";
        case SelectionOutcome::NotNewer:
            return "not newer";
        case SelectionOutcome::ConnectorMismatch:
            return "connector mismatch";
    }
    return "?";
}

void SelectUpdates(TUpdateCapList& entries, TModulList& modules, bool force, LogSink& log, Bridge& bridge,
                   SelectionTrace* trace) {
    TkvFileVersionInfo own;
    // This supplies the signature that Force must not reinstall.
    own.GetInfo("");
    const std::string& ownSygnatura = own.Sygnatura;
    // Copied before the first pass moves entries out, so the trace shows the catalogue as it was
    // handed over.
    if (trace) {
        trace->Entries.clear();
        for (const auto& entry : entries) {
            if (entry) {
                trace->Entries.push_back(*entry);
            }
        }
    }

    std::vector<bool> sawEntry(modules.size(), false);
    for (auto& entry : entries) {
        // The `entry` test stops the scan once the entry has been moved, so one entry never goes
        // to two items.
        for (size_t i = 0; i < modules.size() && entry; ++i) {
            TModul& item = *modules[i];
            if (item.Sygnatura != entry->Sygnatura) {
                continue;
            }
            // Set even when the entry does not qualify; this is what separates NotNewer from
            // NoEntry later.
            sawEntry[i] = true;
            const bool newer = TkvFileVersionInfo::Diff(item.FileVersion, entry->Version) < 0;
            // Force reinstalls what is there, but never makes the updater replace itself with the same version.
            if (newer || (force && item.Sygnatura != ownSygnatura)) {
                entry->Sygnatura.clear();  // from now on the item's signature names it
                // The assignment destroys any entry the item held, so the last qualifying entry in
                // document order wins.
                item.UpdateCap = std::move(entry);
            }
        }
    }

    int32_t vL = 0;
    std::vector<bool> lostToRule(modules.size(), false);
    if (const TModul* odd = FindConnectorMismatch(modules, vL)) {
        const std::string line =
            "! Niezgodna wersja łącznika. Sygnatura=" + odd->Sygnatura + " vL=" + std::to_string(vL) +
            ", FV.WersjaLacznika=" + std::to_string(odd->WersjaLacznika) + ", UpdateCap->WersjaLacznika=" +
            (odd->UpdateCap ? std::to_string(odd->UpdateCap->WersjaLacznika) : std::string("?"));
        log.WriteLog(line);
        if (trace) {
            trace->MismatchLine = line;
        }
        // All items under the rule lose their entries, not only the mismatching one; exempt
        // programs keep theirs.
        for (size_t i = 0; i < modules.size(); ++i) {
            if (UnderConnectorRule(*modules[i]) && modules[i]->UpdateCap) {
                modules[i]->UpdateCap.reset();
                lostToRule[i] = true;
            }
        }
    }

    entries.clear();

    bool anyChosen = false;
    if (trace) {
        trace->Items.clear();
    }
    for (size_t i = 0; i < modules.size(); ++i) {
        anyChosen = anyChosen || modules[i]->UpdateCap != nullptr;
        if (trace) {
            // The order of the tests sets precedence: holding an entry, then loss to the rule,
            // then a seen signature.
            trace->Items.push_back(modules[i]->UpdateCap ? SelectionOutcome::Chosen
                                   : lostToRule[i]       ? SelectionOutcome::ConnectorMismatch
                                   : sawEntry[i]         ? SelectionOutcome::NotNewer
                                                         : SelectionOutcome::NoEntry);
        }
    }
    // Thrown after the trace is filled, so tools can still explain why nothing was chosen.
    if (!anyChosen) {
        throw EKvException(TKUEType::kueNoUpdate, kNoUpdatesMessage);
    }
    bridge.CloseWait();
    bridge.ShowAvailableUpdates(modules);
}

}  // namespace revanto
