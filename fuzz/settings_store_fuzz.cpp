/*
 * Parses outside bytes as a LocalMachine settings file, formats the hive, and reparses and
 * reformats twice more. The third format must equal the second, so formatting reaches a fixed
 * point after one round. A SettingsError at any stage ends the input quietly.
 */
#include "platform/settings_store.h"
#include <cstdlib>
using namespace revanto;
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    try {
        SettingsHive hive = ParseSettingsFile(std::span(data, size), SettingsRoot::LocalMachine, "f");
        std::string text = FormatSettingsFile(hive, SettingsRoot::LocalMachine);
        SettingsHive again = ParseSettingsFile(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()),
                                               SettingsRoot::LocalMachine, "g");
        std::string text2 = FormatSettingsFile(again, SettingsRoot::LocalMachine);
        SettingsHive third = ParseSettingsFile(std::span(reinterpret_cast<const uint8_t*>(text2.data()), text2.size()),
                                               SettingsRoot::LocalMachine, "h");
        if (FormatSettingsFile(third, SettingsRoot::LocalMachine) != text2) abort();
    } catch (const SettingsError&) {
    }
    return 0;
}
