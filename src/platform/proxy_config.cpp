#include "platform/proxy_config.h"

#include <arpa/inet.h>
#include <proxy.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <mutex>
#include <stdexcept>

namespace revanto {

namespace {

constexpr std::array<std::string_view, 6> kSchemes = {"http", "https", "socks4", "socks4a", "socks5", "socks5h"};

std::string Lower(std::string_view text) {
    std::string lower(text);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return lower;
}

// The scheme of a URL in lower case; empty when it has none.
std::string SchemeOf(std::string_view url) {
    const size_t colon = url.find("://");
    return colon == std::string_view::npos ? std::string() : Lower(url.substr(0, colon));
}

bool UsableScheme(const std::string& scheme) {
    return std::find(kSchemes.begin(), kSchemes.end(), scheme) != kSchemes.end();
}

// The host of "scheme://[user@]host[:port]/path", brackets of an IPv6 literal removed.
std::string HostOf(std::string_view url) {
    size_t start = url.find("://");
    start = start == std::string_view::npos ? 0 : start + 3;
    const size_t end = std::min(url.find_first_of("/?#", start), url.size());
    std::string_view authority = url.substr(start, end - start);
    if (const size_t at = authority.rfind('@'); at != std::string_view::npos) {
        authority.remove_prefix(at + 1);
    }
    if (authority.starts_with('[')) {
        const size_t close = authority.find(']');
        return std::string(authority.substr(1, close == std::string_view::npos ? close : close - 1));
    }
    return std::string(authority.substr(0, authority.find(':')));
}

bool IsLoopback(const std::string& host) {
    if (Lower(host) == "localhost") {
        return true;
    }
    in_addr v4{};
    if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) {
        return (ntohl(v4.s_addr) >> 24) == 127;
    }
    in6_addr v6{};
    return ::inet_pton(AF_INET6, host.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

std::string CheckedSetting(std::string_view setting) {
    if (setting.size() > kMaxProxySettingLength) {
        throw ProxyError("the setting Proxy is longer than " + std::to_string(kMaxProxySettingLength) + " characters");
    }
    for (const char c : setting) {
        if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F) {
            throw ProxyError("the setting Proxy holds a blank or a control character");
        }
    }
    std::string url(setting);
    if (url.find("://") == std::string::npos) {
        url = "http://" + url;
    }
    if (!UsableScheme(SchemeOf(url)) || HostOf(url).empty()) {
        throw ProxyError("the setting Proxy is not a proxy URL (http://[user:password@]host:port)");
    }
    return url;
}

// libproxy's answer for the URL: its first entry that is "direct://" or a usable proxy. The factory reads the
// desktop's settings and PAC files; one serves the whole process, one call at a time.
std::string SystemProxy(std::string_view url) {
    static std::mutex guard;
    static pxProxyFactory* factory = px_proxy_factory_new();
    const std::lock_guard lock(guard);
    if (factory == nullptr) {
        return {};
    }
    char** proxies = px_proxy_factory_get_proxies(factory, std::string(url).c_str());
    std::string chosen;
    for (char** p = proxies; p != nullptr && *p != nullptr; ++p) {
        const std::string candidate = *p;
        if (SchemeOf(candidate) == "direct") {
            break;
        }
        if (UsableScheme(SchemeOf(candidate)) && !HostOf(candidate).empty()) {
            chosen = candidate;
            break;
        }
    }
    px_proxy_factory_free_proxies(proxies);
    return chosen;
}

}  // namespace

ProxyChoice ChooseProxy(std::string_view url, std::string_view setting) {
    if (!setting.empty()) {
        if (Lower(setting) == "direct") {
            return {"", "setting Proxy"};
        }
        return {CheckedSetting(setting), "setting Proxy"};
    }
    if (IsLoopback(HostOf(url))) {
        return {"", "none"};
    }
    std::string system = SystemProxy(url);
    if (system.empty()) {
        return {"", "none"};
    }
    return {std::move(system), "system (libproxy)"};
}

std::string MaskedProxy(std::string_view proxyUrl) {
    if (proxyUrl.empty()) {
        return "direct";
    }
    const size_t start = proxyUrl.find("://") == std::string_view::npos ? 0 : proxyUrl.find("://") + 3;
    const size_t end = std::min(proxyUrl.find_first_of("/?#", start), proxyUrl.size());
    const size_t at = proxyUrl.substr(0, end).rfind('@');
    if (at == std::string_view::npos || at < start) {
        return std::string(proxyUrl);
    }
    const size_t colon = proxyUrl.substr(0, at).find(':', start);
    if (colon == std::string_view::npos) {
        return std::string(proxyUrl);
    }
    return std::string(proxyUrl.substr(0, colon + 1)) + "***" + std::string(proxyUrl.substr(at));
}

std::string DescribeProxy(const ProxyChoice& choice) {
    return MaskedProxy(choice.Url) + " (" + choice.Source + ")";
}

}  // namespace revanto
