#pragma once
// Defaults of the secrets that the installation's settings may override. Each is read from its setting; these
// values apply only when the setting is absent.

namespace revanto {

// The password of the database list (setting DatabaseListPassword).
inline constexpr const char* kDefaultDatabaseListPassword = "kv.rtwonq.JD.!~[]+~=-;_?";

// The updater's access key to the update web service (setting AccessKey).
inline constexpr const char* kDefaultAccessKey = "{5C1E8A72-90B4-4D6F-A3C8-17F2D9B06E45}";

// The password of the cached update catalogue (setting CachePassword).
inline constexpr const char* kDefaultCachePassword = "k3rt7vbq2mzx";

}  // namespace revanto
