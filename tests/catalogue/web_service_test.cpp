// The service's settings and the installation's identity as the implementation settings give them.

#include "catalogue/web_service.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "platform/settings_store.h"

namespace revanto {
namespace {

FileSettingsStore Store(SettingsHive machine) { return FileSettingsStore(std::move(machine), SettingsHive()); }

TEST(ServiceSettings, DefaultsWhenNothingIsSet) {
    const FileSettingsStore store = Store(SettingsHive());
    const ServiceSettings settings = ReadServiceSettings(store);
    EXPECT_EQ(settings.Endpoint, "https://update.belmora.pl");
    EXPECT_EQ(settings.CaFile, "");
    EXPECT_EQ(settings.MaxAnswerSize, 64 * 1024 * 1024);

    const ServiceIdentity identity = ReadServiceIdentity(store);
    EXPECT_EQ(identity.AccessKey, "{5C1E8A72-90B4-4D6F-A3C8-17F2D9B06E45}");
    EXPECT_EQ(identity.CustomerID, "");
    EXPECT_EQ(identity.RunKey, "");
    std::ifstream machineId("/etc/machine-id");
    std::string id;
    if (machineId && std::getline(machineId, id) && !id.empty()) {
        EXPECT_EQ(identity.HID, HidFromMachineId(id));
        EXPECT_EQ(identity.HID.size(), 16u);
    }
}

TEST(ServiceSettings, SettingsOverrideEveryDefault) {
    SettingsHive machine;
    machine.SetString(kImplementationSettingsKey, "ServiceUrl", "https://aktualizacje.example:8443//");
    machine.SetString(kImplementationSettingsKey, "CaFile", "/etc/korvena/ca.pem");
    machine.SetString(kImplementationSettingsKey, "AccessKey", "{11111111-2222-3333-4444-555555555555}");
    machine.SetString(kImplementationSettingsKey, "CustomerID", "5272645318");
    machine.SetString(kImplementationSettingsKey, "HID", "");  // set, even empty: not derived
    machine.SetString(kImplementationSettingsKey, "RunKey", "RK-7f3e");
    const FileSettingsStore store = Store(std::move(machine));

    const ServiceSettings settings = ReadServiceSettings(store);
    EXPECT_EQ(settings.Endpoint, "https://aktualizacje.example:8443");
    EXPECT_EQ(settings.CaFile, "/etc/korvena/ca.pem");
    const ServiceIdentity identity = ReadServiceIdentity(store);
    EXPECT_EQ(identity.AccessKey, "{11111111-2222-3333-4444-555555555555}");
    EXPECT_EQ(identity.CustomerID, "5272645318");
    EXPECT_EQ(identity.HID, "");
    EXPECT_EQ(identity.RunKey, "RK-7f3e");
}

TEST(ServiceSettings, ValueOfAnotherTypeIsAnError) {
    SettingsHive machine;
    machine.SetDword(kImplementationSettingsKey, "CustomerID", 5272645);
    EXPECT_THROW(ReadServiceIdentity(Store(std::move(machine))), SettingsError);
}

// ---------------------------------------------------------------------------------------------------------------
// MaxAnswerSize: a DWORD of bytes, read by the name in any letter case, default 64 MiB.

TEST(ServiceSettings, MaxAnswerSizeIsADwordOfBytes) {
    const std::pair<uint32_t, int64_t> cases[] = {
        {1048576, 1048576}, {0, 0}, {0xFFFFFFFFu, 4294967295},  // the largest a DWORD holds, not a negative number
    };
    for (const auto& [dword, limit] : cases) {
        SettingsHive machine;
        machine.SetDword(kImplementationSettingsKey, "maxanswersize", dword);
        EXPECT_EQ(ReadServiceSettings(Store(std::move(machine))).MaxAnswerSize, limit) << dword;
    }
}

TEST(ServiceSettings, MaxAnswerSizeOfAnotherTypeIsAnError) {
    SettingsHive machine;
    machine.SetString(kImplementationSettingsKey, "MaxAnswerSize", "1048576");
    EXPECT_THROW(ReadServiceSettings(Store(std::move(machine))), SettingsError);
}

TEST(ServiceSettings, AnswerTooLargeMessageNamesTheLimitAndTheSetting) {
    EXPECT_EQ(AnswerTooLargeMessage(67108864, -1),
              "Odpowiedź usługi aktualizacji przekroczyła dopuszczalny rozmiar 67108864 B (ustawienie MaxAnswerSize) "
              "i została przerwana");
    EXPECT_EQ(AnswerTooLargeMessage(1048576, 1099511627776),
              "Odpowiedź usługi aktualizacji zapowiada 1099511627776 B, więcej niż dopuszczalny rozmiar 1048576 B "
              "(ustawienie MaxAnswerSize)");
}

TEST(Hid, KeyedHashOfTheMachineIdentifier) {
    // HMAC-SHA-256 with the key "Revanto.HID", first eight bytes: the value must never change between versions,
    // since the service knows the computer by it (cross-checked with `openssl dgst -sha256 -hmac Revanto.HID`).
    const std::string id = "b08dfa6083e7567a1921a715000001fb";
    EXPECT_EQ(HidFromMachineId(id), "F2758BC6574F1AB1");
    EXPECT_EQ(HidFromMachineId(id + "\n"), "F2758BC6574F1AB1");
    EXPECT_NE(HidFromMachineId("b08dfa6083e7567a1921a715000001fc"), "F2758BC6574F1AB1");
    EXPECT_EQ(HidFromMachineId(""), "");
    EXPECT_EQ(HidFromMachineId(" \n"), "");
}

TEST(ServiceProxy, AddressDefaultsToTheEndpointsSoapPath) {
    // The proxy does not contact the server; an address that is not https fails at the call, as a ServiceError.
    ServiceSettings settings;
    settings.Endpoint = "http://plain.example";
    auto proxy = GetServiceProxy(false, "", settings);
    ASSERT_NE(proxy, nullptr);
    try {
        proxy->getProductReleaseHistory("k", "s");
        FAIL() << "no ServiceError";
    } catch (const ServiceError& e) {
        EXPECT_NE(std::string(e.what()).find("http://plain.example/kvWebservice.dll/soap/IwsBELMORA_public"),
                  std::string::npos)
            << e.what();
    }
}

}  // namespace
}  // namespace revanto
