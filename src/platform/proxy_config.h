#pragma once
// Which proxy an HTTPS request goes through, as the desktop knows it. In this order:
//   1. the updater's own setting `Proxy` (under ...\KvUpdate) when it is set: a proxy URL ("http://host:port",
//      with an optional "user:password@" before the host; a URL without scheme is http), or "direct" for none. The
//      administrator named it, so it serves every host, loopback included;
//   2. the system's configuration through libproxy: the desktop's network settings, a PAC file, the environment
//      (https_proxy, http_proxy, no_proxy). A loopback host (localhost, 127.0.0.0/8, ::1) is always reached
//      directly: a proxy elsewhere would reach its own loopback, not ours;
//   3. none.
// The password of a proxy URL never reaches a log or the screen: MaskedProxy shows it as "***".

#include <stdexcept>
#include <string>
#include <string_view>

namespace revanto {

struct ProxyChoice {
    // The proxy URL for libcurl (credentials included); empty: direct.
    std::string Url;
    // Where it comes from, for the log and kvtool plan: "setting Proxy", "system (libproxy)", "none".
    std::string Source;
};

// The most characters the setting may hold; a longer one is refused.
inline constexpr size_t kMaxProxySettingLength = 2048;

// A setting or system answer that is not a proxy URL this updater can use.
class ProxyError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The proxy for a request to `url` (https://host[:port]/...), given the setting `Proxy` (empty when not set).
// Throws ProxyError for a setting that is too long, holds control characters or blanks, or names a scheme other
// than http, https, socks4, socks4a, socks5 or socks5h. A system answer that cannot be used (such as ftp://) is
// passed over for the next one libproxy offers, and "direct" is taken when none is left.
ProxyChoice ChooseProxy(std::string_view url, std::string_view setting);

// The proxy URL with its password replaced by "***" ("http://anna:***@proxy:3128"); "direct" for an empty one.
std::string MaskedProxy(std::string_view proxyUrl);

// The choice as one line for the log and reports: "<masked URL> (<source>)".
std::string DescribeProxy(const ProxyChoice& choice);

}  // namespace revanto
